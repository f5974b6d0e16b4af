#pragma once
// An array-library primitive that runs a kernel of our own on the CPU
// stream: the kernel gets the (contiguous float32) inputs and an allocated
// output when the graph is evaluated.

#include <functional>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

namespace bc::mlxrt {

class HostKernel : public mlx::core::UnaryPrimitive {
public:
    using Kernel = std::function<void(const std::vector<mlx::core::array>&, mlx::core::array&)>;

    HostKernel(mlx::core::Stream stream, const char* name, Kernel kernel);

    void eval_cpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
    void eval_gpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
    const char* name() const override { return name_; }

private:
    const char* name_;
    Kernel kernel_;
};

// The values of a float32 array, evaluated and read back (row-major) under
// the process-wide MLX lock.
std::vector<float> hostFloats(const mlx::core::array& a);

// An array of `shape` (float32) computed by `kernel` from `inputs`, which
// must be float32 (made contiguous here). `name` must outlive the array.
mlx::core::array hostKernel(const char* name, mlx::core::Shape shape, std::vector<mlx::core::array> inputs,
                            HostKernel::Kernel kernel);
// The same with an output of `dtype` and inputs of float32 or float16, for
// kernels that keep half-precision values in half the memory.
mlx::core::array hostKernelOf(const char* name, mlx::core::Shape shape, mlx::core::Dtype dtype,
                              std::vector<mlx::core::array> inputs, HostKernel::Kernel kernel);

}  // namespace bc::mlxrt

#pragma once
// An array-library primitive whose CPU evaluation is a host function of our
// own: it reads the inputs' data and fills the output's, on the CPU stream,
// in order with the rest of the graph. Engines build their hand-written
// kernels on it (one pass where the library's own operations take several).

#include <functional>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

namespace bc::mlxrt {

// A primitive running `kernel(inputs' data, output data)` on the CPU stream.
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

// A float32 array of `shape` computed by `kernel` from `inputs` (float32,
// made contiguous first). `name` must outlive the graph (a literal).
mlx::core::array hostKernel(const char* name, mlx::core::Shape shape, std::vector<mlx::core::array> inputs,
                            HostKernel::Kernel kernel);

}  // namespace bc::mlxrt

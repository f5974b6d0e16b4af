/*
 * Wraps a C++ callback as an MLX primitive so that it can take part in a lazy graph. hostKernel()
 * and hostKernelOf() check the input types and build a node without computing it; on evaluation,
 * eval_cpu() allocates the output and queues the callback on the stream's encoder. hostFloats()
 * forces an evaluation and copies the values out.
 */
#include "engines/HostRuntime/HostKernel.h"

#include <stdexcept>
#include <string>

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/HostRuntime/MlxRuntime.h"

namespace bc::mlxrt {

namespace mx = mlx::core;

HostKernel::HostKernel(mx::Stream stream, const char* name, Kernel kernel)
    : mx::UnaryPrimitive(stream), name_(name), kernel_(std::move(kernel)) {}

void HostKernel::eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    std::vector<mx::array> weak;
    for (const mx::array& input : inputs) {
        encoder.set_input_array(input);
        // Weak copies hold no reference to the buffers, so the queued task does not own them; it
        // relies on MLX's evaluation to keep them alive until it has run.
        weak.push_back(mx::array::unsafe_weak_copy(input));
    }
    encoder.set_output_array(out);
    encoder.dispatch([inputs = std::move(weak), out = mx::array::unsafe_weak_copy(out), kernel = kernel_]() mutable {
        kernel(inputs, out);
    });
}

void HostKernel::eval_gpu(const std::vector<mx::array>&, mx::array&) {
    throw std::runtime_error(std::string("[") + name_ + "] has no GPU kernel");
}

std::vector<float> hostFloats(const mx::array& a) {
    std::lock_guard lock(mlxLock());
    // A transposed or strided view would expose its buffer in storage order; this makes the plain
    // pointer copy below row-major.
    mx::array contiguous = mx::contiguous(a);
    mx::eval(contiguous);
    const float* data = contiguous.data<float>();
    return std::vector<float>(data, data + contiguous.size());
}

mx::array hostKernel(const char* name, mx::Shape shape, std::vector<mx::array> inputs, HostKernel::Kernel kernel) {
    for (mx::array& input : inputs) {
        if (input.dtype() != mx::float32) throw std::invalid_argument(std::string("[") + name + "] needs float32 input");
        // Only adds a graph node; kernels can then index the raw data without looking at strides.
        input = mx::contiguous(input);
    }
    return mx::array(std::move(shape), mx::float32, std::make_shared<HostKernel>(mx::to_stream({}), name, std::move(kernel)),
                     std::move(inputs));
}

mx::array hostKernelOf(const char* name, mx::Shape shape, mx::Dtype dtype, std::vector<mx::array> inputs,
                       HostKernel::Kernel kernel) {
    for (mx::array& input : inputs) {
        if (input.dtype() != mx::float32 && input.dtype() != mx::float16)
            throw std::invalid_argument(std::string("[") + name + "] needs float32 or float16 input");
        input = mx::contiguous(input);
    }
    return mx::array(std::move(shape), dtype, std::make_shared<HostKernel>(mx::to_stream({}), name, std::move(kernel)),
                     std::move(inputs));
}

}  // namespace bc::mlxrt

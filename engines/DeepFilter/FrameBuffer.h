#pragma once
// Floats of one channel's frames left uninitialised, for work that writes
// every one of them before any is read: zeroing a buffer of tens of
// megabytes is serial work on the allocating thread, and the blocks that
// fill it touch its pages side by side instead.

#include <cstddef>
#include <memory>
#include <span>

namespace bc::dfn {

class FrameBuffer {
public:
    FrameBuffer() = default;
    explicit FrameBuffer(std::size_t size) : data_(std::make_unique_for_overwrite<float[]>(size)), size_(size) {}

    float* data() noexcept { return data_.get(); }
    const float* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    float& operator[](std::size_t i) noexcept { return data_[i]; }
    float operator[](std::size_t i) const noexcept { return data_[i]; }
    std::span<const float> span() const noexcept { return {data_.get(), size_}; }

private:
    std::unique_ptr<float[]> data_;
    std::size_t size_ = 0;
};

}  // namespace bc::dfn

#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sonigrab {

// A fixed-capacity FIFO that never overwrites: a write stores what fits and
// drops the rest. Reading is copy, then discard, so a consumer lets values go
// only once it has used them. Not thread-safe.
template <class T>
class RingBuffer {
public:
    using Count = std::int64_t;

    // A negative capacity is taken as 0.
    RingBuffer(Count capacity, const T& defaultValue)
        : buffer_(static_cast<std::size_t>(std::max<Count>(capacity, 0)), defaultValue),
          capacity_(std::max<Count>(capacity, 0)) {}

    Count availableToRead() const { return _availableCount; }
    Count availableToWrite() const { return capacity_ - _availableCount; }

    // Stores the first values that fit and returns how many that was.
    Count write(const T* from, Count count) {
        const Count k = std::min(availableToWrite(), count);
        if (k < 1) {
            return 0;
        }
        const Count first = std::min(capacity_ - writeIndex_, k);
        std::copy_n(from, first, buffer_.begin() + writeIndex_);
        const Count rest = k - first;
        if (rest > 0) {
            std::copy_n(from + first, rest, buffer_.begin());
        }
        writeIndex_ = (writeIndex_ + k) % capacity_;
        _availableCount += k;
        return k;
    }

    // Up to `count` of the oldest values, oldest first; the ring is unchanged.
    std::vector<T> copyToArray(Count count) const {
        const Count n = std::min(_availableCount, count);
        std::vector<T> result;
        if (n <= 0) {
            return result;
        }
        result.reserve(static_cast<std::size_t>(n));
        const Count first = std::min(capacity_ - readIndex_, n);
        result.insert(result.end(), buffer_.begin() + readIndex_, buffer_.begin() + readIndex_ + first);
        if (n - first > 0) {
            result.insert(result.end(), buffer_.begin(), buffer_.begin() + (n - first));
        }
        return result;
    }

    // Removes up to `count` of the oldest values.
    void discard(Count count) {
        const Count n = std::min(_availableCount, count);
        if (n <= 0) {
            return;
        }
        readIndex_ = (readIndex_ + n) % capacity_;
        _availableCount -= n;
    }

    // Empties the ring; the slots keep their old values.
    void clear() {
        writeIndex_ = 0;
        readIndex_ = 0;
        _availableCount = 0;
    }

private:
    std::vector<T> buffer_;
    Count writeIndex_ = 0;
    Count readIndex_ = 0;
    Count _availableCount = 0;
    const Count capacity_;
};

}  // namespace sonigrab

// RowRun: the rows of a fetch reply that the receive buffer already holds whole, found
// before any of them is decoded. Such a run is charged to the reply's budget at once (the
// sizes of its rows are known) and its rows are decoded from the bytes held, without a
// buffer read or a budget charge per row.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "impl/common.hpp"

namespace nivradb {

// Where a run lies in the bytes it was found in, and what it holds.
struct RowRun {
    std::uint64_t length = 0;       // its bytes: every row body, and the codes between them
    std::uint64_t rows = 0;         // its rows
    std::uint64_t image_bytes = 0;  // the bytes of its row images, pad bytes left out
};

// Finds the run at the start of `held`, which begins with the body of an SQ_TUPLE whose
// code was read: the warning flag, the image's size word, the image and a pad byte after
// an odd size. The run takes that row and each SQ_TUPLE right after it while the row is
// held whole and its size is at most `max_row_size`; it ends before the code of the first
// token it does not take. No row (length 0) when even the first row is not held whole or
// is too large: the caller reads that one on its own, which waits for it or refuses it.
RowRun find_row_run(ByteView held, std::uint64_t max_row_size) noexcept;

// The run's images and `row_cost` for each of its rows: what it costs the reply's budget.
// Saturates instead of wrapping.
std::uint64_t row_run_cost(const RowRun& run, std::uint64_t row_cost) noexcept;

// The SQ_TUPLE code, and the warning flag and size word before each row image.
inline constexpr std::uint64_t kRowCodeSize = 2;
inline constexpr std::uint64_t kRowHeadSize = 6;

// The size word of the row body at `at`, which holds its head whole (after the warning
// flag, big-endian). Inline: it is read for every row of a run.
inline std::uint32_t row_image_size(ByteView bytes, std::uint64_t at) noexcept {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 2, sizeof size);
    if constexpr (std::endian::native == std::endian::little) size = byteswap(size);
    return size;
}

// Calls visit(image) for each row image of a run, in order; `bytes` holds the run as
// find_row_run found it (its `length` bytes). Reads nothing past `bytes`.
template <typename Visit>
void for_each_run_row(ByteView bytes, Visit&& visit) {
    const std::uint64_t end = bytes.size();
    std::uint64_t at = 0;  // the start of a row body
    while (end - at >= kRowHeadSize) {
        const std::uint64_t size = row_image_size(bytes, at);
        const std::uint64_t image_at = at + kRowHeadSize;
        if (size > end - image_at) return;
        visit(bytes.subspan(static_cast<std::size_t>(image_at), static_cast<std::size_t>(size)));
        const std::uint64_t next = image_at + size + (size & 1);
        if (next > end || end - next < kRowCodeSize) return;
        at = next + kRowCodeSize;
    }
}

}  // namespace nivradb

#include "impl/protocol/row_run.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "impl/sqli/sqli.hpp"

namespace nivradb {

namespace {

constexpr auto kTupleCode = static_cast<std::uint16_t>(MsgType::tuple);

// Whether the two bytes at `at` are the code of an SQ_TUPLE.
bool tuple_code_at(ByteView bytes, std::uint64_t at) noexcept {
    std::uint16_t code;
    std::memcpy(&code, bytes.data() + at, sizeof code);
    if constexpr (std::endian::native == std::endian::little) code = byteswap(code);
    return code == kTupleCode;
}

}  // namespace

RowRun find_row_run(ByteView held, std::uint64_t max_row_size) noexcept {
    RowRun run;
    const std::uint64_t end = held.size();
    std::uint64_t at = 0;  // the start of a row body
    while (end - at >= kRowHeadSize) {
        const std::uint64_t size = row_image_size(held, at);
        if (size > max_row_size) break;
        const std::uint64_t image_at = at + kRowHeadSize;
        // Whole with its pad byte, which a row read on its own waits for too.
        if (size + (size & 1) > end - image_at) break;
        const std::uint64_t next = image_at + size + (size & 1);
        ++run.rows;
        run.image_bytes += size;
        run.length = next;
        if (end - next < kRowCodeSize + kRowHeadSize || !tuple_code_at(held, next)) break;
        at = next + kRowCodeSize;
    }
    return run;
}

std::uint64_t row_run_cost(const RowRun& run, std::uint64_t row_cost) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (row_cost != 0 && run.rows > (kMax - run.image_bytes) / row_cost) return kMax;
    return run.image_bytes + run.rows * row_cost;
}

}  // namespace nivradb

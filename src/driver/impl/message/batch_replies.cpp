// The replies to the two batch requests: what they report of the rows sent is checked
// against those rows before it becomes cursor.rowcount.
#include <cstdint>
#include <limits>
#include <string>

#include "impl/message/bind_requests.hpp"
#include "impl/sqli/batch.hpp"
#include "impl/sqli/reply.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

constexpr std::uint32_t kLargestRowCount = std::numeric_limits<std::int32_t>::max();

std::string rows_text(std::uint64_t rows) {
    return std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

// The rows a NEW-BATCH request sent; a negative row_num sent none (its build refuses it).
std::uint64_t rows_sent_of(std::int32_t row_num) {
    return row_num > 0 ? static_cast<std::uint64_t>(row_num) : 0;
}

void note_fault(BatchReplyCounts& counts, const std::string& fault) {
    if (counts.fault.empty()) counts.fault = fault;
}

// Checks the counts of an SQ_NEWBATCH_DONE against the rows sent; with `bounded_sum`, their
// sum too (an insert cursor inserts each row once at most). Returns whether they may be
// taken.
bool newbatch_counts_fit(BatchReplyCounts& counts, const SQ_NEWBATCH_DONE& done,
                         std::uint64_t rows_sent, bool bounded_sum) {
    counts.batch_counted = true;
    counts.batch_counts = done.batch_count;
    if (done.batch_count > rows_sent) {
        note_fault(counts, "SQ_NEWBATCH_DONE carrying " + std::to_string(done.batch_count) +
                               " row counts for the " + rows_text(rows_sent) + " sent");
        return false;
    }
    if (done.largest_count > kLargestRowCount) {
        note_fault(counts, "SQ_NEWBATCH_DONE carrying the negative row count " +
                               std::to_string(static_cast<std::int32_t>(done.largest_count)));
        return false;
    }
    if (bounded_sum && done.rowcount > rows_sent) {
        note_fault(counts, "SQ_NEWBATCH_DONE counting " + rows_text(done.rowcount) +
                               " inserted of the " + rows_text(rows_sent) + " sent");
        return false;
    }
    return true;
}

// A describe or a row has no place in a batch's reply: the batch runs a statement that
// gives no result, and its cursor gets none from the reply. Noted as a fault, so that the
// rest of the reply (the transaction state above all) is still handled.
void note_stray_result(BatchReplyCounts& counts, const char* token_name) {
    note_fault(counts, std::string(token_name) + ", a result no batch gives");
}

// Raises what the checks found: a count that cannot be leaves no row counted; a reply
// that answers fewer rows than were sent keeps in cursor.rowcount what it counted.
void raise_count_fault(Message& message, const BatchReplyCounts& counts, const char* batch,
                       std::uint64_t rows_sent, const std::string& missing) {
    ReplyCursor* cursor = message.reply_cursor();
    const std::string of_batch =
        std::string("the ") + batch + " batch of " + rows_text(rows_sent) + " was answered with ";
    if (!counts.fault.empty()) {
        if (cursor) {
            // The server error it came with, if any, is not raised: its statement goes
            // all the same, as after any server error.
            if (message.error_occurred) cursor->clear_statement();
            cursor->set_rowcount(0);
        }
        invalid_reply(of_batch + counts.fault + "; cursor.rowcount counts none of its rows");
    }
    if (!missing.empty()) {
        invalid_reply(of_batch + missing + "; cursor.rowcount keeps the " +
                      rows_text(counts.cursor_rows) + " it counted");
    }
}

}  // namespace

// ---- Either batch ----

void BatchReplyMessage::process_sq_done(nb::handle token) {
    Message::process_sq_done(token);
    ++counts_.done_tokens;
}

void BatchReplyMessage::process_output_describe(nb::handle) {
    note_stray_result(counts_, "SQ_DESCRIBE");
}

void BatchReplyMessage::process_input_describe(nb::handle) {
    note_stray_result(counts_, "SQ_IDESCRIBE");
}

void BatchReplyMessage::process_row_data(nb::handle) {
    note_stray_result(counts_, "SQ_TUPLE");
}

// ---- NEW-BATCH ----

void BindBatchWithBindMessage::process_newbatch_done(nb::handle token) {
    const auto& done = token_as<const SQ_NEWBATCH_DONE>(token);
    if (newbatch_counts_fit(counts_, done, rows_sent_of(row_num), false)) {
        Message::process_newbatch_done(token);
        counts_.cursor_rows = done.rowcount;
    } else {
        find_newbatch_done = true;  // nor are the SQ_DONE rows after it counted
    }
}

void BindBatchWithBindMessage::check_and_raise_exception() {
    const std::uint64_t rows = rows_sent_of(row_num);
    // SQ_NEWBATCH_DONE with a count for every row answers the whole batch: the SQ_DONE
    // tokens beside it, before or after, count nothing then, and a server that runs the
    // batch as one statement sends any number of them (one, or none).
    const bool counted_whole = counts_.batch_counted && counts_.batch_counts == rows;
    if (!counted_whole && counts_.done_tokens > rows) {
        note_fault(counts_, std::to_string(counts_.done_tokens) + " SQ_DONE tokens");
    }
    std::string missing;
    // Each row is answered by its count in SQ_NEWBATCH_DONE, or by an SQ_DONE of its own,
    // or both. A server error ends the batch at its row: the rows after it get no answer.
    if (!error_occurred && !counted_whole) {
        if (counts_.done_tokens == 0 && !counts_.batch_counted) {
            missing = "only the end of the reply";
        } else if (counts_.done_tokens > 0 && counts_.done_tokens < rows) {
            missing = std::to_string(counts_.done_tokens) + " SQ_DONE tokens";
        } else if (counts_.batch_counted && counts_.batch_counts != rows) {
            missing =
                "SQ_NEWBATCH_DONE carrying " + std::to_string(counts_.batch_counts) + " row counts";
        }
    }
    raise_count_fault(*this, counts_, "NEW-BATCH", rows, missing);
    Message::check_and_raise_exception();
}

// ---- PUT ----

void BindBatchWithPutMessage::process_puterror_info(nb::handle token) {
    const std::int32_t inserted = token_as<const SQ_PUTERR>(token).rows_inserted;
    if (inserted < 0 || static_cast<std::uint64_t>(inserted) > count) {
        note_fault(counts_, "SQ_PUTERR claiming " + std::to_string(inserted) + " rows inserted");
        record_server_error(*this, token);
        return;
    }
    if (find_newbatch_done) {
        // SQ_NEWBATCH_DONE counted the batch before it: its counts stand, as they do over
        // an SQ_PUTERR that comes first.
        record_server_error(*this, token);
        return;
    }
    Message::process_puterror_info(token);
    counts_.batch_counted = true;
    counts_.cursor_rows = static_cast<std::uint64_t>(inserted);
}

void BindBatchWithPutMessage::process_newbatch_done(nb::handle token) {
    const auto& done = token_as<const SQ_NEWBATCH_DONE>(token);
    if (newbatch_counts_fit(counts_, done, count, true)) {
        Message::process_newbatch_done(token);
        counts_.cursor_rows = done.rowcount;
    } else {
        find_newbatch_done = true;
    }
    // Its counts are the batch's: the SQ_DONE rows after it are not summed, and those
    // before it no longer are, so that the same tokens count the same in either order.
    rowcount = 0;
}

void BindBatchWithPutMessage::check_and_raise_exception() {
    // What the cursor adds up after the request: its own count and the message's.
    if (counts_.fault.empty() && counts_.cursor_rows + rowcount > count) {
        note_fault(counts_, "counts of " + rows_text(counts_.cursor_rows + rowcount) + " inserted");
    }
    std::string missing;
    if (!error_occurred && count > 0 && counts_.done_tokens == 0 && !counts_.batch_counted)
        missing = "only the end of the reply";
    raise_count_fault(*this, counts_, "PUT", count, missing);
    Message::check_and_raise_exception();
}

}  // namespace nivradb

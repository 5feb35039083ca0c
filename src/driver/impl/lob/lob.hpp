// CyLob: the driver's handle on one smart large object stored by the server.
//
// The handle reaches the server only through its connection: create, open, stat, truncate
// and close are server routines, each resolved by its signature text and then called by
// the handle the server returns (two exchanges per operation; nothing is cached between
// operations); read and write move the contents in one large-object transfer each. The
// chunk size, the largest amount and the open state are answered locally.
//
// Every check that can fail on the caller's input runs before the first exchange: the
// argument conversions, a handle without a connection (never given one, or released by
// free_lob) or without a database type (read), an offset outside 1 .. 2^32, a value
// that is not text, bytes or a file opened for binary reading, and a value longer than a
// transfer can announce.
#pragma once

#include <cstdint>

#include "impl/common.hpp"
#include "impl/module/gc_slots.hpp"

namespace nivradb {

class CyConnection;
class TempLobBinder;
struct TempLob;

// Constants of the handle.
inline constexpr std::uint32_t kLobChunkSize = 32000;
inline constexpr std::uint64_t kLobMaxAmount = 4294967295ULL;
// The largest offset: the transfer carries offset - 1 in 32 bits.
inline constexpr std::uint64_t kLobMaxOffset = kLobMaxAmount + 1;

// Signature texts of the server routines, sent as they stand.
inline constexpr const char* kLoCreateSignature =
    "function nivrasys.qzx_lo_create(qzx_lo_spec,integer,blob)";
inline constexpr const char* kLoOpenSignature = "function nivrasys.qzx_lo_open(blob ,integer)";
inline constexpr const char* kLoStatSignature = "function nivrasys.qzx_lo_stat(int, qzx_lo_stat)";
inline constexpr const char* kLoTruncateSignature =
    "function nivrasys.qzx_lo_truncate(integer, int8)";
inline constexpr const char* kLoCloseSignature = "function nivrasys.qzx_lo_close(integer)";

class CyLob {
public:
    // ---- Python-visible operations ----
    void create_temp();
    void open();
    void close();
    std::uint64_t get_size();
    void trim(nb::handle new_size);
    void free_lob() { conn_impl = nb::none(); }
    // Bytes, or text decoded with client_locale for CLOB, NCLOB and LONG.
    nb::object read(nb::handle offset, nb::handle amount);
    // Text (encoded with client_locale), bytes, or a file opened for binary reading (from
    // its current position to its end), stored from `offset` on.
    void write(nb::handle value, nb::handle offset);
    bool get_is_open() const { return is_opened; }

    // Cycle collection (module/gc_slots.hpp): the connection, which may lead back to the
    // handle; clearing leaves the handle as free_lob does.
    int traverse(const GcVisit& visit) const { return visit(conn_impl); }
    void clear_references() noexcept { conn_impl = nb::none(); }

    // ---- Fields ----
    nb::object dbtype = nb::none();         // DbType or None
    nb::object client_locale = nb::none();  // codec name of character contents, or None
    nb::object conn_impl = nb::none();      // CyConnection or None
    nb::object locator = nb::none();        // the server's locator (bytes) or None
    bool has_metadata = false;              // `size` is what the last get_size reported
    std::uint64_t size = 0;
    std::uint32_t chunk_size = 0;  // kept for the record; the chunk size is kLobChunkSize
    std::uint32_t lo_fd = 0;       // descriptor of the object opened on the server
    bool is_opened = false;

private:
    CyConnection& connection() const;
    // One server routine: look-up by `signature`, then the call request of class
    // `request_class` (set up by `prepare`); returns the call's results (a list). An
    // answer without results is ERR_INVALID_REPLY naming `routine`.
    template <typename Prepare>
    nb::object call_routine(const char* signature, const char* routine, nb::handle request_class,
                            Prepare&& prepare);
    void open_if_closed();
};

// A new handle on `connection` (a CyConnection) for a large object of `dbtype` (a DbType
// or None) with the given locator (bytes or None); nothing is sent. The caller sets its
// client_locale when it has one (the column-value handling does).
nb::object create_lob_impl(nb::handle connection, nb::handle dbtype, nb::handle locator);

// The value of a fetched large-object column of `column_type` (BLOB, CLOB, NCLOB or LONG)
// whose row carried `locator` (exactly bytes, else TypeError): a new handle on
// `connection` with the connection's client_locale, wrapped in the package's LOB class, or
// in its AsyncLOB class (with the connection's loop) on an asynchronous connection when
// `var_dbtype`, the receiving variable's own type, holds large objects. For LONG the whole
// content is read at once and the handle closed again: the value is that content.
nb::object lob_column_value(nb::handle connection, nb::handle column_type, nb::object locator,
                            nb::handle var_dbtype);

// ---- Temporary large objects of bound values ----
//
// A value bound to a BLOB, CLOB or NCLOB parameter travels as a temporary large object:
//
//     nb::object lob = create_temp_lob_with_value(conn, dbtype, value);  // a CyLob
//     ... bind lob_locator(lob); collect `lob` in a list for the request ...
//     run the exchange;   (the bind typing does the first steps through make_bind_temp_lob)
//     close_temp_lobs(list)      after the exchange returned, or
//     discard_temp_lobs(list)    while the exchange's own error propagates.

// Creates a temporary large object of `dbtype` with the connection's client_locale and
// writes `value` (text, bytes or a binary-read file) into it from offset 1. When the write
// fails the object is closed again before the error propagates.
nb::object create_temp_lob_with_value(nb::handle connection, nb::handle dbtype, nb::handle value);
// The same as the bind typing's maker of temporary large objects (a TempLobMaker for
// BindTypingContext::make_temp_lob): the handle and the locator that the bind carries.
TempLob make_bind_temp_lob(nb::handle connection, nb::handle dbtype, nb::handle value);
// The binder that the connections' value check uses (impl/connection/check_value.hpp): it
// makes the object with create_temp_lob_with_value, hands it to the TempLobScope open on
// this thread (impl/lob/temp_lob_scope.hpp) and returns it wrapped by wrap_lob.
const TempLobBinder& temp_lob_binder();
// The package object for a handle on `connection`: an AsyncLOB (its _loop the connection's
// loop) on an asynchronous connection, else a LOB.
nb::object wrap_lob(nb::handle connection, nb::handle lob);
// The locator of a handle (bytes or None); TypeError for anything but a CyLob.
nb::object lob_locator(nb::handle lob);
// Closes every handle of `lobs` (an iterable of CyLob) that is still open; tries them all
// and then raises the first error, if any.
void close_temp_lobs(nb::handle lobs);
// The same for use while another error propagates: errors of the closes are dropped.
void discard_temp_lobs(nb::handle lobs) noexcept;

// The CyLob behind a Python object, or TypeError "Cannot convert X to nivradb.driver.CyLob".
CyLob& as_lob(nb::handle obj);

}  // namespace nivradb

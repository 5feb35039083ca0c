// The connection's hold on its socket: sends whole buffers and appends each receive to a
// receive buffer, adding no framing of its own.
//
// Wiring for a connection: create the Transport and both buffers as Python objects
// (nb::type<SendBuffer>()(INIT_BUFFER_SIZE, Transport::flush_callback(transport)) and
// nb::type<RecvBuffer>()(INIT_BUFFER_SIZE)), set each buffer's `transport`, set
// `max_packet_size` to INIT_BUFFER_SIZE, then for every connection attempt call
// set_from_socket, mask_in_dumps with the encoded password, and write the login packet as
// the first packet.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

class Buffer;
class RecvBuffer;

// A socket of exactly the class socket.socket, used through its file descriptor.
struct PlainSocket {
    int fd = -1;
    std::optional<double> timeout;  // seconds; none: a blocking socket
};

// The TCP ports a server address may name (a setting's or a redirect's).
inline constexpr std::int64_t kLowestPort = 0;
inline constexpr std::int64_t kHighestPort = 65535;

// Bytes asked of a receive while max_packet_size has not been set (INIT_BUFFER_SIZE).
constexpr std::int32_t kDefaultReceiveSize = 8192;

class Transport {
public:
    Transport() = default;

    // Takes the connected socket (plain or TLS), replacing any earlier one without closing
    // it. The next packet written is the login packet: it is never dumped to the trace.
    int set_from_socket(nb::object sock);
    // Sends every byte the buffer holds; the buffer itself is left as it is.
    int write_packet(Buffer& buf);
    // One socket receive, appended in place to the buffer's storage (at least one byte,
    // or raises).
    void read_packet(RecvBuffer& buf);
    // Called before a request leaves: nothing may be waiting on an idle connection. Bytes
    // that answer no request (the rest of an earlier reply, garbage) would be read as the
    // answer to this one, so they break the transport with ERR_INVALID_REPLY; a peer that
    // has closed breaks it with ERR_CONNECTION_CLOSED. A socket without a file descriptor
    // is not looked at.
    void check_idle();
    // Closes the socket, if any, and forgets it.
    int disconnect();
    // Shuts the socket down without closing it (safe from any thread holding the
    // interpreter lock): a send or receive waiting on it returns at once and fails.
    void interrupt() noexcept;

    // One exchange: the socket's descriptor and time-out are asked for once when it begins
    // (the idle check, the send and every receive of the reply use them) instead of at
    // every system call. Scopes nest; a new socket or a disconnect ends the reading.
    class ExchangeScope {
    public:
        explicit ExchangeScope(Transport& transport);
        ~ExchangeScope();
        ExchangeScope(const ExchangeScope&) = delete;
        ExchangeScope& operator=(const ExchangeScope&) = delete;

    private:
        Transport& transport_;
        bool outer_;
    };

    // Bounds every wait of the sends and receives made while it lasts by one deadline,
    // `seconds` from now (or an earlier one of an enclosing scope): a wait that would pass
    // it raises TimeoutError as the socket's own time-out does. A socket without a
    // time-out, or with a longer one, has it cut to `seconds` meanwhile (so that no call
    // on it blocks); the socket's own time-out is set back when the scope ends. Closing
    // waits so for the server.
    class DeadlineScope {
    public:
        DeadlineScope(Transport& transport, double seconds);
        ~DeadlineScope();
        DeadlineScope(const DeadlineScope&) = delete;
        DeadlineScope& operator=(const DeadlineScope&) = delete;

    private:
        Transport& transport_;
        std::optional<std::chrono::steady_clock::time_point> outer_;
        nb::object socket_;          // the socket whose time-out is set back, or unset
        nb::object socket_timeout_;  // its own time-out, set back at the end
    };

    // Bytes (the login password) shown as '*' wherever they appear in a packet dump.
    void mask_in_dumps(ByteView secret) { secret_.assign(secret.begin(), secret.end()); }

    // A Python callable that sends a buffer through the transport: the flush callback of
    // the connection's send buffer.
    static nb::object flush_callback(nb::handle transport);

    const nb::object& socket() const noexcept { return sock_; }
    // After a failed send, a failed or timed-out receive or a closed peer the byte stream
    // can no longer be trusted: every later send or receive raises ERR_CONNECTION_CLOSED
    // until a new socket is set.
    bool broken() const noexcept { return broken_; }
    // Bytes handed to the socket since the transport was made: an exchange compares it
    // before and after to learn whether any byte of its request has left.
    std::uint64_t bytes_sent() const noexcept { return bytes_sent_; }

    std::int32_t max_packet_size = 0;

private:
    void dump(ByteView data, const char* method);
    [[noreturn]] void fail_connection();
    // Waits, as a plain socket's receive does, for a TLS socket's next bytes.
    void wait_for_tls_bytes();
    // The idle check through the socket's methods (TLS, or a class of its own): true when
    // bytes are waiting.
    bool check_idle_by_methods();
    // The socket as a plain one: the exchange's reading, or asked now; none for any other.
    std::optional<PlainSocket> plain() const;

    nb::object sock_ = nb::none();
    bool login_packet_next_ = false;
    bool broken_ = false;
    bool reply_begun_ = false;  // a receive has brought bytes since the last send
    std::uint64_t bytes_sent_ = 0;
    std::vector<std::byte> secret_;
    bool exchange_read_ = false;                 // exchange_plain_ holds the socket's reading
    std::optional<PlainSocket> exchange_plain_;  // none: not a plain socket
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // a DeadlineScope's
    // The socket's time-out for the next call, cut to what is left before the deadline.
    void bound_by_deadline(PlainSocket& sock) const;
    void bound_by_deadline(nb::handle sock) const;
};

}  // namespace nivradb

// CyConnection: one database connection. Holds the connection string, user and password,
// the settings the connection string yields and those the package sets, the session state,
// the wire session (Protocol) and the re-entrant request lock, and makes the requests that
// run on it.
//
// The password is kept only here and in the login packet: no attribute, repr, pickle or
// trace shows it (the transport masks it in packet dumps).
#pragma once

#include <memory>
#include <optional>

#include "impl/common.hpp"
#include "impl/message/message.hpp"
#include "impl/module/gc_slots.hpp"
#include "impl/process_watch.hpp"
#include "impl/var/value_check.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

class Protocol;
class RequestLock;
class TempLobBinder;  // impl/connection/check_value.hpp

// How long a close waits for the server's answers when READ_TIMEOUT is not set.
constexpr double kCloseGraceSeconds = 2.0;

class CyConnection : public MessageConnection, public ValueCheck {
public:
    CyConnection() : ValueCheck(/*stores_kept_values=*/true) {}

    // __init__(dsn, user, password): stores the three, makes the Protocol and the lock and
    // sets the defaults. Each argument must be text or None.
    void init(nb::handle dsn_arg, nb::handle user, nb::handle password_arg);

    // The connection's Protocol: ERR_CONNECTION_CLOSED once close has dropped it.
    Protocol& protocol() const;
    // The Protocol object itself, likewise. An exchange holds it for its whole length: a
    // close on another thread drops only the connection's own reference, so an exchange
    // that waits for its turn meanwhile still has its Protocol when the turn comes.
    nb::object protocol_ref() const;
    bool has_protocol() const { return !protocol_obj.is_none(); }
    // Whether this process is a forked child of the one that made the connection: the
    // session is that process's, and nothing here may use it.
    bool opened_in_other_process() const noexcept {
        return process_generation_ != process_generation();
    }
    // ERR_OPENED_IN_OTHER_PROCESS in a forked child.
    void check_own_process() const;
    // The longest a close waits for the server's answers: READ_TIMEOUT when set, else
    // kCloseGraceSeconds.
    double close_wait_seconds() const noexcept {
        return read_timeout > 0 ? read_timeout : kCloseGraceSeconds;
    }

    // A new request of `cls` (a Message subclass) bound to this connection;
    // ERR_NOT_CONNECTED while the connection is not logged in.
    nb::object create_message(nb::handle cls);
    // Binds a request made in C++ (no Python object) to this connection, with the same
    // check as create_message.
    void bind_message(Message& message);
    // Runs `message` through the Protocol's exchange.
    void run_exchange(nb::handle message) override;
    // Keeps the agreed feature bytes and makes them the ones its reply reader tests.
    void set_negotiated_features(nb::object features) override;
    // The bind value check of this connection's variables (its _check_value), made with
    // its locale and large-object settings (impl/connection/check_value.hpp).
    nb::object check_value(nb::handle dbtype, nb::handle value, bool* was_set) override;

    // Cycle collection (module/gc_slots.hpp): the type handlers and the event loop, which
    // application code supplies and which may lead back to the connection. The session
    // (Protocol, request lock) stays, so that a close after the clearing still ends it.
    int traverse(const GcVisit& visit) const;
    void clear_references() noexcept;

    // Inherited from MessageConnection: client_locale, dbname, in_transaction,
    // server_connected, support_newbatch, tuple_size, negotiated_features.
    nb::object username = nb::none();
    nb::object dsn = nb::none();
    nb::object server_version = nb::none();
    nb::object inputtypehandler = nb::none();
    nb::object outputtypehandler = nb::none();
    bool autocommit = false;
    bool is_async = false;
    nb::object loop = nb::none();
    nb::object protocol_obj = nb::none();  // the session's Protocol; None once closed
    std::int32_t capabilities = 0;
    nb::object sqlmode = nb::none();
    bool use_put = false;
    std::shared_ptr<RequestLock> request_lock;  // the session's, shared with the Protocol
    nb::object password = nb::none();
    float connect_timeout = 0;
    float read_timeout = 0;
    bool keepalive = false;
    bool use_newbatch = false;
    // Makes the temporary large objects of bound values; handed to the connection class by
    // the module root, since the large-object handles sit a layer above.
    const TempLobBinder* temp_lob_binder = nullptr;

private:
    std::uint64_t process_generation_ = process_generation();
};

// Bounds every wait of the exchanges that a close makes while it lasts by one deadline,
// close_wait_seconds() away: a server that never answers the goodbye cannot hold the
// close; a wait that runs out breaks the session, as any time-out does. Nothing is bounded while
// the connection has no session.
class BoundedCloseWaits {
public:
    explicit BoundedCloseWaits(CyConnection& conn);
    BoundedCloseWaits(const BoundedCloseWaits&) = delete;
    BoundedCloseWaits& operator=(const BoundedCloseWaits&) = delete;

private:
    nb::object session_;  // the Protocol, held while the bound lasts
    std::optional<Transport::DeadlineScope> deadline_;
};

// The CyConnection behind a Python object, or TypeError "Cannot convert X to
// nivradb.driver.CyConnection".
CyConnection& as_connection(nb::handle obj);
// The connection behind a CyConnection object as requests see it; nullptr for any other
// object.
MessageConnection* message_connection_of(nb::handle obj);
// The value check of a CyConnection object as variables see it; nullptr for any other
// object.
ValueCheck* value_check_of(nb::handle obj);

// Binds the session operations of CyConnection (connect, commit, rollback, ping,
// get_transaction_in_progress, cancel, close). Defined with the session code.
void bind_connection_session(nb::class_<CyConnection>& cls);

// Binds the large-object factories of CyConnection (_create_lob_impl,
// create_temp_lob_impl). Defined with the large-object handle.
void bind_connection_lob(nb::class_<CyConnection>& cls);

}  // namespace nivradb

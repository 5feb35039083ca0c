// The request classes in the module namespace, their Python attributes and their pickled
// state.
#include <memory>
#include <type_traits>
#include <vector>

#include "impl/bindings.hpp"
#include "impl/message/bind_requests.hpp"
#include "impl/message/lob_requests.hpp"
#include "impl/message/session_requests.hpp"
#include "impl/message/statement_requests.hpp"
#include "impl/message/transfer_requests.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module/pickling.hpp"
#include "impl/sqli/sqli.hpp"

namespace nivradb {

namespace {

// The request classes in readying order.
// clang-format off
#define NIVRADB_REQUESTS(X) \
    X(ProtocolMessage) \
    X(OpenDBMessage) \
    X(PingMessage) \
    X(PrepareMessage) \
    X(RefCursorMessage) \
    X(ExecuteMessage) \
    X(ReleaseMessage) \
    X(OpenCursorMessage) \
    X(CloseCursorMessage) \
    X(CloseConnectionMessage) \
    X(FetchMessage) \
    X(InputDescMessage) \
    X(BindOneMessage) \
    X(BindBatchWithBindMessage) \
    X(BindBatchWithPutMessage) \
    X(CommitMessage) \
    X(RollbackMessage) \
    X(BeginMessage) \
    X(GetRoutineMessage) \
    X(ExfpRoutineOpenMessage) \
    X(ExfpRoutineCloseMessage) \
    X(ExfpRoutineStatMessage) \
    X(ExfpRoutineCreateMessage) \
    X(ExfpRoutineTruncateMessage) \
    X(ExfpRoutineSbinfoMessage) \
    X(LargeObjectTransferMessage) \
    X(EotMessage) \
    X(FileReadMessage) \
    X(FetchBlobMessage) \
    X(InfoMessage) \
    X(TxStateMessage)
// clang-format on

using Cls = nb::class_<Message>;

// An object field: any value, deleting stores None.
void object_attribute(Cls& cls, const char* name, nb::object Message::* field) {
    // The member pointer is captured by value, so the three lambdas stay usable after this
    // function returns. nb::borrow takes a reference of its own, which the message then holds
    // until the field is replaced or deleted.
    define_attribute(
        cls, name, [field](Message& m) { return m.*field; },
        [field](Message& m, nb::handle v) { m.*field = nb::borrow(v); },
        [field](Message& m) { m.*field = nb::none(); });
}

// A field that holds bytes or None (or text or None): a wrong type keeps the old value.
template <nb::object (*Check)(nb::handle)>
void checked_attribute(Cls& cls, const char* name, nb::object Message::* field) {
    // Check returns before the assignment starts, so an exception from it leaves the field as it
    // was. Deleting stores None without calling Check, so this helper suits only fields for which
    // None is a valid value.
    define_attribute(
        cls, name, [field](Message& m) { return m.*field; },
        [field](Message& m, nb::handle v) { m.*field = Check(v); },
        [field](Message& m) { m.*field = nb::none(); });
}

// The field type and its converter are template arguments, so each call below pairs a field with
// the conversion for its width and sign, such as arg_uint32 for chunk_size and to_int32 for
// offset. A converter that raises does so before the store, and the old number stays.
template <typename T, T (*Convert)(nb::handle)>
void number_attribute(Cls& cls, const char* name, T Message::* field) {
    // No delete function is passed here, unlike for the object fields: a plain number has no None
    // to fall back to.
    define_attribute(
        cls, name, [field](Message& m) { return m.*field; },
        [field](Message& m, nb::handle v) { m.*field = Convert(v); });
}

// The assigned value goes through truth_of, so the C++ field holds a plain bool rather than a
// reference to the Python object.
void bool_attribute(Cls& cls, const char* name, bool Message::* field) {
    define_attribute(
        cls, name, [field](Message& m) { return m.*field; },
        [field](Message& m, nb::handle v) { m.*field = truth_of(v); });
}

// The interface behind a link object set from Python: nullptr for None, TypeError
// "Cannot convert X to <expected>" for an object the resolver does not know.
template <typename Link>
Link* resolve_link(nb::handle obj, Link* (*resolve)(nb::handle), const char* expected) {
    // None is handled before the resolver is asked, so that a nullptr from the resolver can only
    // mean an object of another class.
    if (obj.is_none()) return nullptr;
    // A resolver left at its nullptr default gives the same TypeError as an unknown object, rather
    // than a call through a null pointer.
    Link* link = resolve ? resolve(obj) : nullptr;
    if (!link) raise_cannot_convert(obj, expected);
    return link;
}

// The setters of conn_impl and cursor_impl copy `links` into their closures, since they run long
// after this call, when the caller's struct may be gone.
void define_message_attributes(Cls& cls, const MessageLinkResolvers& links) {
    bool_attribute(cls, "error_occurred", &Message::error_occurred);
    object_attribute(cls, "error_info", &Message::error_info);
    // The Python object and the C++ pointer behind it are set in one call, also on deletion, so
    // that the two always describe the same connection. Writing the object alone would leave
    // requests running on the former one.
    define_attribute(
        cls, "conn_impl", [](Message& m) { return m.conn_impl(); },
        [links](Message& m, nb::handle v) {
            // The link is resolved while the arguments are evaluated, so a TypeError comes before
            // set_conn_impl runs and the message keeps its previous connection.
            m.set_conn_impl(v, resolve_link(v, links.connection_of, "nivradb.driver.CyConnection"));
        },
        [](Message& m) { m.set_conn_impl(nb::none(), nullptr); });
    number_attribute<std::uint64_t, arg_uint64>(cls, "rowid", &Message::rowid);
    number_attribute<std::uint64_t, arg_uint64>(cls, "rowcount", &Message::rowcount);
    checked_attribute<bytes_or_none>(cls, "packet_data", &Message::packet_data);
    checked_attribute<bytes_or_none>(cls, "routine_name", &Message::routine_name);
    object_attribute(cls, "data", &Message::data);
    checked_attribute<bytes_or_none>(cls, "dbname", &Message::dbname);
    number_attribute<std::int32_t, to_int32>(cls, "handle", &Message::handle);
    number_attribute<std::int32_t, to_int32>(cls, "lo_fd", &Message::lo_fd);
    number_attribute<std::uint64_t, arg_uint64>(cls, "new_size", &Message::new_size);
    number_attribute<std::int32_t, to_int32>(cls, "lob_open_type", &Message::lob_open_type);
    checked_attribute<bytes_or_none>(cls, "blob_locator", &Message::blob_locator);
    number_attribute<std::int32_t, to_int32>(cls, "optype", &Message::optype);
    number_attribute<std::uint64_t, arg_uint64>(cls, "total_size", &Message::total_size);
    number_attribute<std::uint32_t, arg_uint32>(cls, "chunk_size", &Message::chunk_size);
    checked_attribute<bytes_or_none>(cls, "send_data", &Message::send_data);
    checked_attribute<bytes_or_none>(cls, "recv_data", &Message::recv_data);
    define_attribute(
        cls, "cursor_impl", [](Message& m) { return m.cursor_impl(); },
        [links](Message& m, nb::handle v) {
            m.set_cursor_impl(v, resolve_link(v, links.cursor_of, "nivradb.driver.CyCursor"));
        },
        [](Message& m) { m.set_cursor_impl(nb::none(), nullptr); });
    // A plain object field with no link behind it: assigning `cursor` does not change what
    // reply_cursor() returns, which only cursor_impl does.
    object_attribute(cls, "cursor", &Message::cursor);
    object_attribute(cls, "out_var_impls", &Message::out_var_impls);
    number_attribute<std::uint32_t, arg_uint32>(cls, "row_index", &Message::row_index);
    checked_attribute<text_or_none>(cls, "filename", &Message::filename);
    number_attribute<std::uint32_t, arg_uint32>(cls, "buffer_size", &Message::buffer_size);
    number_attribute<std::int32_t, to_int32>(cls, "row_num", &Message::row_num);
    number_attribute<std::int32_t, to_int32>(cls, "offset", &Message::offset);
    bool_attribute(cls, "find_newbatch_done", &Message::find_newbatch_done);
}

// Builds the pickling entry of one field. Its functions cast `self` to Message&, which also works
// for every request class because each is bound with Message as its base; that lets one table
// serve them all.
template <typename M>
PickleField message_member(const char* name, M Message::* member) {
    PickleField field;
    field.name = name;
    field.get = [member](nb::handle self) -> nb::object {
        return nb::cast(nb::cast<Message&>(self).*member);
    };
    // The value is converted to M before anything is stored, so a failed cast leaves the field
    // unchanged.
    field.set = [member](nb::handle self, nb::handle value) {
        nb::cast<Message&>(self).*member = nb::cast<M>(value);
    };
    // True for fields held as nb::object, which derives from nb::handle, and false for numbers and
    // flags: `data` gives true, `row_num` false.
    field.is_object = std::is_base_of_v<nb::handle, M>;
    return field;
}

// The pickled state of every request: the base record (the links are left out, since a
// connection never travels).
std::vector<PickleField> message_fields() {
    // A new field of Message needs an entry here as well as in define_message_attributes, or its
    // value is missing from the pickled state. Entries are in alphabetical order by name.
    return {
        message_member("blob_locator", &Message::blob_locator),
        message_member("buffer_size", &Message::buffer_size),
        message_member("chunk_size", &Message::chunk_size),
        message_member("cursor", &Message::cursor),
        message_member("data", &Message::data),
        message_member("dbname", &Message::dbname),
        message_member("error_info", &Message::error_info),
        message_member("error_occurred", &Message::error_occurred),
        message_member("filename", &Message::filename),
        message_member("find_newbatch_done", &Message::find_newbatch_done),
        message_member("handle", &Message::handle),
        message_member("lo_fd", &Message::lo_fd),
        message_member("lob_open_type", &Message::lob_open_type),
        message_member("new_size", &Message::new_size),
        message_member("offset", &Message::offset),
        message_member("optype", &Message::optype),
        message_member("out_var_impls", &Message::out_var_impls),
        message_member("packet_data", &Message::packet_data),
        message_member("recv_data", &Message::recv_data),
        message_member("routine_name", &Message::routine_name),
        message_member("row_index", &Message::row_index),
        message_member("row_num", &Message::row_num),
        message_member("rowcount", &Message::rowcount),
        message_member("rowid", &Message::rowid),
        message_member("send_data", &Message::send_data),
        message_member("total_size", &Message::total_size),
    };
}

// Naming Message as the base gives the Python class the attributes defined on it, so only fields
// that T adds need definitions of their own.
template <typename T>
nb::class_<T, Message> bind_request(nb::module_& m, const char* name) {
    nb::class_<T, Message> cls(m, name);
    cls.def(nb::init<>());
    return cls;
}

}  // namespace

void bind_message_classes(nb::module_& m, const MessageLinkResolvers& links) {
    // The base is bound first because nanobind must know a base class before a class that derives
    // from it is bound.
    Cls base(m, "Message");
    base.def(nb::init<>());
    define_message_attributes(base, links);
    // One table of the base record, shared by the base and every request that adds no field.
    const SharedPickleFields base_fields =
        std::make_shared<const std::vector<PickleField>>(message_fields());
    register_shared_state_pickling<Message>(base, base_fields);

// For FetchMessage this expands to a variable cls_FetchMessage and a Python class "FetchMessage".
// The variables are needed again below, for the extra attributes and for pickling.
#define NIVRADB_BIND(name) auto cls_##name = bind_request<name>(m, #name);
    NIVRADB_REQUESTS(NIVRADB_BIND)
#undef NIVRADB_BIND

    define_attribute(
        cls_LargeObjectTransferMessage, "send_file",
        [](LargeObjectTransferMessage& msg) { return msg.send_file; },
        [](LargeObjectTransferMessage& msg, nb::handle v) { msg.send_file = nb::borrow(v); },
        [](LargeObjectTransferMessage& msg) { msg.send_file = nb::none(); });
    define_attribute(
        cls_BindBatchWithPutMessage, "count",
        [](BindBatchWithPutMessage& msg) { return msg.count; },
        [](BindBatchWithPutMessage& msg, nb::handle v) { msg.count = arg_uint32(v); });

    // The two requests with a field of their own pickle it after the base record.
    std::vector<PickleField> transfer_fields = *base_fields;
    // The push goes into a copy, as the shared table is const and must not gain a field that other
    // requests lack. The member belongs to the derived class, hence pickle_member instead of
    // message_member.
    transfer_fields.push_back(pickle_member("send_file", &LargeObjectTransferMessage::send_file));
    // Copied from the base table again, not from transfer_fields, which already holds send_file.
    std::vector<PickleField> put_fields = *base_fields;
    put_fields.push_back(pickle_member("count", &BindBatchWithPutMessage::count));
    register_state_pickling<LargeObjectTransferMessage>(cls_LargeObjectTransferMessage,
                                                        std::move(transfer_fields));
    register_state_pickling<BindBatchWithPutMessage>(cls_BindBatchWithPutMessage,
                                                     std::move(put_fields));
// The two classes registered above are skipped, since a second registration would use a table
// without their own field. A further request that adds a pickled field needs the same treatment: a
// table of its own and an exclusion here.
#define NIVRADB_PICKLE(name)                                           \
    if constexpr (!std::is_same_v<name, LargeObjectTransferMessage> && \
                  !std::is_same_v<name, BindBatchWithPutMessage>)      \
        register_shared_state_pickling<name>(cls_##name, base_fields);
    NIVRADB_REQUESTS(NIVRADB_PICKLE)
#undef NIVRADB_PICKLE
}

}  // namespace nivradb

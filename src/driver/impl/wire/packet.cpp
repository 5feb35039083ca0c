#include "impl/wire/packet.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "impl/module_state.hpp"
#include "impl/utils.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

template <typename T>
nb::bytes to_bytes(T value, ByteOrder order) {
    if constexpr (sizeof(T) > 1) {
        if (order != kHostByteOrder) value = byteswap(value);
    }
    return nb::bytes(reinterpret_cast<const char*>(&value), sizeof(T));
}

[[noreturn]] void raise_no_memory() {
    PyErr_NoMemory();
    throw nb::python_error();
}

[[noreturn]] void raise_too_large(std::uint64_t size) {
    PyErr_Format(PyExc_MemoryError,
                 "a buffer of %llu bytes exceeds the largest a buffer may hold (%llu bytes)",
                 static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(kMaxStorageSize));
    throw nb::python_error();
}

// The bytes a byte string of `n` bytes takes on the wire with its pad byte; saturates.
constexpr std::uint64_t padded_size(std::uint64_t n, bool pad) noexcept {
    return pad && (n & 1) && n != std::numeric_limits<std::uint64_t>::max() ? n + 1 : n;
}

[[noreturn]] void raise_invalid_reply(const std::string& detail) {
    raise_error("ERR_INVALID_REPLY", {{"detail", nb::str(detail.c_str())}});
}

}  // namespace

std::uint64_t max_buffer_size() {
    // Read at every use, so a changed module attribute takes effect; the built-in value
    // stands in while the attribute is absent.
    // Interned once and kept for the life of the process: every byte-string write to a
    // send buffer looks the attribute up.
    static PyObject* const key = PyUnicode_InternFromString("MAX_BUFFER_SIZE");
    if (!key) throw nb::python_error();
    PyObject* dict = PyModule_GetDict(state().module.ptr());
    PyObject* value = PyDict_GetItemWithError(dict, key);  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        return static_cast<std::uint64_t>(kMaxBufferSize);
    }
    // A setting that is no byte count is refused with a text that names it.
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "MAX_BUFFER_SIZE must be an integer, not %.200s",
                     Py_TYPE(value)->tp_name);
        throw nb::python_error();
    }
    const unsigned long long limit = PyLong_AsUnsignedLongLong(value);
    if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "MAX_BUFFER_SIZE must be from 0 to %llu bytes, not %R",
                     std::numeric_limits<unsigned long long>::max(), value);
        throw nb::python_error();
    }
    return limit;
}

nb::bytes int_to_bytes(std::int64_t value, std::size_t size, ByteOrder order) {
    // The low bytes of a two's complement value are those of its unsigned image.
    return uint_to_bytes(static_cast<std::uint64_t>(value), size, order);
}

nb::bytes uint_to_bytes(std::uint64_t value, std::size_t size, ByteOrder order) {
    switch (size) {
        case 1:
            return to_bytes(static_cast<std::uint8_t>(value), order);
        case 2:
            return to_bytes(static_cast<std::uint16_t>(value), order);
        case 4:
            return to_bytes(static_cast<std::uint32_t>(value), order);
        case 8:
            return to_bytes(value, order);
        default:
            throw nb::value_error("integer size must be 1, 2, 4 or 8");
    }
}

nb::bytes float_to_bytes(float value, ByteOrder order) {
    return to_bytes(std::bit_cast<std::uint32_t>(value), order);
}

nb::bytes double_to_bytes(double value, ByteOrder order) {
    return to_bytes(std::bit_cast<std::uint64_t>(value), order);
}

std::uint32_t bytes_to_uint32(ByteView data, ByteOrder order) {
    if (data.size() < 4) throw nb::value_error("need 4 bytes for a 32-bit integer");
    std::uint32_t value;
    std::memcpy(&value, data.data(), 4);
    if (order != kHostByteOrder) value = byteswap(value);
    return value;
}

std::uint32_t bytes_to_uint32(nb::handle data, ByteOrder order) {
    return bytes_to_uint32(checked_bytes_view(data), order);
}

ByteView checked_bytes_view(nb::handle data) {
    if (!PyBytes_Check(data.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(data.ptr())->tp_name);
        throw nb::python_error();
    }
    return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

// ---------------------------------------------------------------------------------------
// Buffer

Buffer::Buffer(std::uint64_t initial_size, nb::object cb) : callback(std::move(cb)) {
    resize(initial_size);
}

void Buffer::resize(std::uint64_t new_size) {
    if (lent_views_) {
        PyErr_SetString(PyExc_BufferError,
                        "cannot resize a buffer while a view of its storage is in use");
        throw nb::python_error();
    }
    new_size = std::max(new_size, length_);
    if (new_size > kMaxStorageSize) raise_too_large(new_size);
    std::unique_ptr<std::byte[]> grown;
    try {
        grown = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(new_size));
    } catch (const std::bad_alloc&) {
        raise_no_memory();  // the buffer keeps its old storage and stays usable
    }
    if (length_) std::memcpy(grown.get(), storage_.get(), static_cast<std::size_t>(length_));
    storage_ = std::move(grown);
    capacity_ = new_size;
}

void Buffer::grow_for(std::uint64_t width) {
    std::uint64_t want = 2 * capacity_;
    if (want < length_ + width) want = length_ + width;
    resize(want);
}

std::span<std::byte> Buffer::reserve_tail(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() - length_) raise_no_memory();
    check_and_expand(length_ + n);
    return {storage_.get() + length_, static_cast<std::size_t>(n)};
}

void Buffer::check_and_expand(std::uint64_t needed) {
    if (capacity_ >= needed) return;
    if (needed > std::numeric_limits<std::uint64_t>::max() - 1024) raise_no_memory();
    resize(needed > 2 * capacity_ ? needed + 1024 : 2 * capacity_);
}

// ---------------------------------------------------------------------------------------
// Lent storage

// The exporter behind a view made by Buffer::lend. It holds the buffer's Python object, so
// the buffer outlives every view, and counts the views in the buffer, which refuses to
// reallocate while any is alive. Once all its views are released it lends nothing again:
// a later export (through memoryview.obj, say) could otherwise point at storage that has
// moved since. Its type is made from a type spec, not bound with nanobind: nanobind
// publishes every class it binds in a module's namespace, and this one stays private.
struct LentStorage {
    PyObject ob_base;
    PyObject* owner;  // the buffer's Python object (strong reference)
    Buffer* buffer;
    std::byte* data;
    Py_ssize_t size;
    Py_ssize_t exports;
    bool readonly;
    bool spent;

    static int get_buffer(PyObject* self, Py_buffer* view, int flags) {
        auto* lent = reinterpret_cast<LentStorage*>(self);
        if (lent->spent) {
            PyErr_SetString(PyExc_BufferError, "the lent storage has been returned");
            return -1;
        }
        if (PyBuffer_FillInfo(view, self, lent->data, lent->size, lent->readonly, flags) < 0)
            return -1;
        ++lent->exports;
        ++lent->buffer->lent_views_;
        return 0;
    }

    static void release_buffer(PyObject* self, Py_buffer*) {
        auto* lent = reinterpret_cast<LentStorage*>(self);
        --lent->buffer->lent_views_;
        if (--lent->exports == 0) lent->spent = true;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        Py_XDECREF(reinterpret_cast<LentStorage*>(self)->owner);
        type->tp_free(self);
        Py_DECREF(type);
    }

    // Made at first use and kept for the life of the process (the GIL guards the making).
    static PyTypeObject* type() {
        static PyType_Slot slots[] = {
            {Py_bf_getbuffer, reinterpret_cast<void*>(&get_buffer)},
            {Py_bf_releasebuffer, reinterpret_cast<void*>(&release_buffer)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {0, nullptr},
        };
        static PyType_Spec spec = {"nivradb.driver._LentStorage", sizeof(LentStorage), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        static PyTypeObject* made = nullptr;
        if (!made) {
            made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
            if (!made) throw nb::python_error();
        }
        return made;
    }
};

nb::object Buffer::lend(std::uint64_t offset, std::uint64_t size, bool writable) {
    if (offset > capacity_ || size > capacity_ - offset)
        throw std::out_of_range("a lent range must lie inside the buffer's storage");
    nb::object self = nb::find(this);
    if (!self.is_valid()) throw std::logic_error("a buffer lent to Python must be a Python object");
    PyTypeObject* type = LentStorage::type();
    nb::object holder = nb::steal(type->tp_alloc(type, 0));
    if (!holder.is_valid()) throw nb::python_error();
    auto* lent = reinterpret_cast<LentStorage*>(holder.ptr());
    lent->owner = self.release().ptr();
    lent->buffer = this;
    lent->data = storage_.get() + offset;
    lent->size = static_cast<Py_ssize_t>(size);
    lent->readonly = !writable;
    nb::object view = nb::steal(PyMemoryView_FromObject(holder.ptr()));
    if (!view.is_valid()) throw nb::python_error();
    return view;
}

void Buffer::check_and_flush() {
    if (!callback.is_valid() || flushes_deferred_) return;
    // Under a FlushLimitHold the limit read by the first test stands for the rest.
    if (held_flush_limit_ && length_ < *held_flush_limit_) return;
    const int truth = PyObject_IsTrue(callback.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return;
    const std::uint64_t limit = max_buffer_size();
    if (flush_limit_holds_) held_flush_limit_ = limit;
    if (length_ < limit) return;
    nb::object self = nb::find(this);
    if (!self.is_valid())
        throw std::logic_error("a buffer with a flush callback must be a Python object");
    call_foreign(callback, {self}, ExitWait::none);
    reset();  // skipped when the callback raised: the bytes stay for the caller to see
}

FlushLimitHold::FlushLimitHold(Buffer& buf) : buf_(buf), outer_(buf.flush_limit_holds_) {
    buf_.flush_limit_holds_ = true;
}

FlushLimitHold::~FlushLimitHold() {
    if (outer_) return;
    buf_.flush_limit_holds_ = false;
    buf_.held_flush_limit_.reset();
}

nb::bytes Buffer::get_data(std::uint64_t offset, std::int64_t count) const {
    offset = std::min(offset, length_);
    std::uint64_t n = length_ - offset;
    if (count >= 0) n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(count));
    return make_bytes(ByteView(storage_.get() + offset, static_cast<std::size_t>(n)));
}

void Buffer::write_bytes(ByteView data, bool pad) {
    const std::uint64_t n = data.size();
    const std::uint64_t p = (pad && (n & 1)) ? 1 : 0;
    check_and_expand(length_ + n + p);
    if (n) std::memcpy(storage_.get() + length_, data.data(), data.size());
    length_ += n;
    if (p) storage_[length_++] = std::byte{0};
    check_and_flush();
}

void Buffer::write_fixed_bytes(ByteView data, std::uint64_t field_size) {
    if (field_size > std::numeric_limits<std::uint64_t>::max() - length_) raise_no_memory();
    check_and_expand(length_ + field_size);
    std::byte* dst = storage_.get() + length_;
    const std::uint64_t n = std::min<std::uint64_t>(data.size(), field_size);
    if (n) std::memcpy(dst, data.data(), static_cast<std::size_t>(n));
    std::memset(dst + n, 0, static_cast<std::size_t>(field_size - n));
    length_ += field_size;
    check_and_flush();
}

void Buffer::write_prefixed(ByteView data, bool pad, int prefix_bits) {
    const std::uint64_t n = data.size();
    // A value longer than its prefix can state would be cut on the wire and the rest of
    // the request misread by the server: refuse it before writing anything.
    const std::uint64_t limit = prefix_bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                                  : (std::uint64_t{1} << prefix_bits) - 1;
    if (n > limit) {
        PyErr_Format(PyExc_OverflowError,
                     "byte string of %llu bytes is too long for a %d-bit length prefix",
                     static_cast<unsigned long long>(n), prefix_bits);
        throw nb::python_error();
    }
    // Room for prefix, data and pad at once, so that a failed growth writes nothing.
    check_and_expand(length_ + static_cast<std::uint64_t>(prefix_bits / 8) + n + (n & 1));
    switch (prefix_bits) {
        case 16:
            write_uint16(static_cast<std::uint16_t>(n));
            break;
        case 32:
            write_uint32(static_cast<std::uint32_t>(n));
            break;
        default:
            write_uint64(n);
            break;
    }
    write_bytes(data, pad);
}

void Buffer::write_bytes_with_length16(ByteView data, bool pad) {
    write_prefixed(data, pad, 16);
}
void Buffer::write_bytes_with_length32(ByteView data, bool pad) {
    write_prefixed(data, pad, 32);
}
void Buffer::write_bytes_with_length64(ByteView data, bool pad) {
    write_prefixed(data, pad, 64);
}

void Buffer::write_serial8(std::int64_t v, ByteOrder o) {
    const auto u = static_cast<std::uint64_t>(v);
    write_uint64((u << 32) | (u >> 32), o);
}

// ---------------------------------------------------------------------------------------
// SendBuffer

Transport& buffer_transport(const nb::object& transport) {
    if (!transport.is_valid() || !nb::isinstance<Transport>(transport))
        raise_error("ERR_CONNECTION_CLOSED");
    return *nb::inst_ptr<Transport>(transport);
}

void SendBuffer::send_packet() {
    if (length_ == 0) return;
    buffer_transport(transport).write_packet(*this);
    reset();
}

// ---------------------------------------------------------------------------------------
// RecvBuffer

void RecvBuffer::wait_for_packets_sync() {
    reset();
    consumed_before_ = 0;
    buffer_transport(transport).read_packet(*this);
}

void RecvBuffer::pull(std::uint64_t n) {
    // The count comes from the server more often than not: a hostile or garbled length
    // must not make the client allocate and wait for gigabytes.
    const std::uint64_t limit = max_buffer_size();
    if (n > limit) {
        raise_invalid_reply("a value of " + std::to_string(n) + " bytes exceeds the limit of " +
                            std::to_string(limit) + " bytes");
    }
    const std::uint64_t unread = length_ - pos_;
    if (unread && pos_)
        std::memmove(storage_.get(), storage_.get() + pos_, static_cast<std::size_t>(unread));
    consumed_before_ += pos_;
    length_ = unread;
    pos_ = 0;
    Transport& t = buffer_transport(transport);
    while (length_ < n) t.read_packet(*this);
}

ByteView RecvBuffer::read_view(std::uint64_t n, bool pad) {
    // The pad byte is awaited together with the data, so the view stays valid.
    const std::uint64_t p = (pad && (n & 1)) ? 1 : 0;
    if (n == std::numeric_limits<std::uint64_t>::max())
        raise_invalid_reply("a value of " + std::to_string(n) + " bytes");
    check_and_recv(n + p);
    ByteView view(storage_.get() + pos_, static_cast<std::size_t>(n));
    pos_ += n + p;
    return view;
}

nb::bytes RecvBuffer::read_bytes(std::uint64_t n, bool pad) {
    charge(padded_size(n, pad), n ? kHeldBytesSize : 0);  // the empty one is shared
    return make_bytes(read_view(n, pad));
}

nb::bytes RecvBuffer::read_prefixed(int prefix_bits, bool with_length, bool pad) {
    std::uint64_t n;
    switch (prefix_bits) {
        case 16:
            n = read_uint16();
            break;
        case 32:
            n = read_uint32();
            break;
        default:
            n = read_uint64();
            break;
    }
    if (!with_length) return read_bytes(n, pad);
    // The prefix exactly as it arrived (big-endian), then the data.
    const std::size_t prefix_len = static_cast<std::size_t>(prefix_bits / 8);
    charge(padded_size(n, pad), prefix_len + kHeldBytesSize);
    ByteView body = read_view(n, pad);
    nb::bytes out = nb::steal<nb::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(prefix_len + body.size())));
    if (!out.is_valid()) throw nb::python_error();
    auto* dst = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.ptr()));
    std::uint64_t be = n;
    for (std::size_t i = prefix_len; i-- > 0;) {
        dst[i] = static_cast<std::byte>(be & 0xff);
        be >>= 8;
    }
    if (!body.empty()) std::memcpy(dst + prefix_len, body.data(), body.size());
    return out;
}

nb::bytes RecvBuffer::read_bytes_with_length16(bool w, bool p) {
    return read_prefixed(16, w, p);
}
nb::bytes RecvBuffer::read_bytes_with_length32(bool w, bool p) {
    return read_prefixed(32, w, p);
}
nb::bytes RecvBuffer::read_bytes_with_length64(bool w, bool p) {
    return read_prefixed(64, w, p);
}

void RecvBuffer::skip_bytes(std::uint64_t n) {
    check_and_recv(n);
    pos_ += n;
}

std::int64_t RecvBuffer::read_serial8(ByteOrder o) {
    const std::uint64_t u = read_uint64(o);
    return static_cast<std::int64_t>((u << 32) | (u >> 32));
}

}  // namespace nivradb

#include "impl/bindings.hpp"

namespace nivradb {

namespace {

// The initial size as an unsigned count, refusing negative values with the interpreter's
// own conversion text.
std::uint64_t initial_size_arg(nb::handle value) {
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    const int sign = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_LT);
    if (sign < 0) throw nb::python_error();
    if (sign) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        throw nb::python_error();
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return n;
}

template <typename Class>
void bind_buffer_init(Class& cls) {
    using T = typename Class::Type;
    cls.def(
        "__init__",
        [](T* self, nb::handle initial_size, nb::object callback) {
            new (self) T(initial_size_arg(initial_size), std::move(callback));
        },
        nb::arg("initial_size") = kDefaultBufferSize, nb::arg("callback") = nb::none());
}

}  // namespace

void bind_buffer_classes(nb::module_& m) {
    nb::class_<Buffer> buffer(m, "Buffer");
    bind_buffer_init(buffer);
    nb::class_<RecvBuffer, Buffer> recv(m, "RecvBuffer");
    bind_buffer_init(recv);
    nb::class_<SendBuffer, Buffer> send(m, "SendBuffer");
    bind_buffer_init(send);
}

}  // namespace nivradb

// Bind value typing: how each bound parameter value travels to the server.
//
// A ParamCodec is worked out once per parameter of a bind request, from the database type
// of the parameter's variable and the parameter's description: the server type whose codec
// record (type_codec.hpp) carries the values, and the step that turns a value of the
// variable into a value of that type. It is then applied to the value of every row. The
// record's bind writer makes the frame; a value becomes either a codec object of the
// record's class (the elements of SQ_BIND's value list, which the protocol trace shows), or
// its frame written straight into the send buffer, with no codec object per value: the
// form batches use.
//
// BYTE and TEXT values travel after the bind token as blob pieces; their bind form is a
// descriptor announcing the size, and the typing hands the data back as a BlobData.
// Values that only fit a large object (files and long values for BLOB, CLOB, NCLOB and
// LONG parameters, and any value of a large-object variable that is not a large object
// already) go into a temporary large object whose locator is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "impl/common.hpp"
#include "impl/sqltype/described_type.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/sqltype/type_codec.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

// Data that follows the bind token as blob pieces: a byte string, or a file opened for
// binary reading, and the number of bytes announced for it (for a file, the bytes from its
// current position to its end).
struct BlobData {
    nb::object value;
    std::int64_t size = 0;
};

// The pieces in which a blob value follows the bind token, each at most `piece_size` bytes:
// slices of a byte string, or reads from a file, exactly the announced size in all. A file
// that gives another number of bytes than asked for (it ended early, or changed) raises
// ERR_BLOB_FILE_CHANGED before that piece is handed out, so a short or empty piece never
// travels as data.
class BlobPieces {
public:
    BlobPieces(const BlobData& blob, std::size_t piece_size);
    // The next piece, or nullopt once `size` bytes have been handed out.
    std::optional<nb::bytes> next();

private:
    const BlobData& blob_;
    std::size_t piece_size_;
    std::int64_t offset_ = 0;
    bool from_file_ = false;
};

// A temporary large object made for one bound value: its handle (a CyLob) and the locator
// that the bind token carries.
struct TempLob {
    nb::object handle;
    nb::object locator;
};

// Creates a temporary large object of `dbtype` on `connection`, writes `value` (text, a
// byte string or a binary-read file) into it from its first byte and returns it.
using TempLobMaker = TempLob (*)(nb::handle connection, nb::handle dbtype, nb::handle value);

// The locator (bytes or None) of a large-object handle (a CyLob).
using LobLocatorReader = nb::object (*)(nb::handle lob);

// What the typing reads of the request that binds.
struct BindTypingContext {
    std::string client_locale = "utf-8";  // codec of text values
    nb::handle connection;                // the cursor's CyConnection
    // Makes temporary large objects; while it is unset, a value that needs one raises
    // ERR_FEATURE_NOT_AVAILABLE.
    TempLobMaker make_temp_lob = nullptr;
    // Reads the locator of a bound LOB object's handle; while it is unset, such a value
    // raises ERR_FEATURE_NOT_AVAILABLE.
    LobLocatorReader lob_locator = nullptr;
    // A list that receives the handle of every temporary large object made, so that the
    // request can close them once its exchange ends; unset: not collected.
    nb::handle temp_lobs;
};

// A number as the Decimal its text spells, as a NUMBER parameter sends a number that is not
// an int (0.1, not the float's binary expansion); a Decimal as it is.
nb::object decimal_of_number(nb::handle number);

class ParamCodec {
public:
    // `dbtype` is the DbType of the parameter's variable, `field` its description,
    // `position` its place in the statement counted from 1, which an error about a value
    // that cannot be sent names (0: not named).
    ParamCodec(nb::handle dbtype, ParamField field, std::size_t position = 0);

    // The codec object of one value (an SQLType); `blob` receives the data that follows
    // the bind token, and is reset when there is none.
    // `row` is the value's row in a batch, which an error about it names (kNoRow: none).
    nb::object make_codec(nb::handle value, const BindTypingContext& ctx,
                          std::optional<BlobData>& blob,
                          std::int64_t row = ValuePlace::kNoRow) const;

    // Writes the bind form of one value into `buf`: the bytes that make_codec's codec
    // would pack. On failure part of the form may have been written. With `shown`, it also
    // receives the codec object that make_codec makes of the value, holding what the
    // writer made of it: what the protocol trace shows of the written value.
    void write(nb::handle value, const BindTypingContext& ctx, SendBuffer& buf,
               std::optional<BlobData>& blob, nb::object* shown = nullptr,
               std::int64_t row = ValuePlace::kNoRow) const;

    // The value a PUT row image holds for `value`: what the bind path sends for it (the
    // same typing step), converted to the parameter's described column type as the server
    // converts a bound value into that column: numbers into integer columns rounded half
    // away from zero, text into number columns read as a number, integers and booleans
    // into character columns as their digits, an aware datetime into a DATETIME column as
    // its UTC time. A value the server would refuse, or whose text form in a character
    // column is the server's own (a float, a Decimal, a date), is refused with a
    // DataError or NotSupportedError naming the parameter and `row`. Other values come
    // back as they are, for the column's PUT image to take or refuse.
    nb::object put_value(nb::handle value, const BindTypingContext& ctx, std::int64_t row) const;

    // True when a value of this parameter may go through a temporary large object. Making
    // one runs exchanges on the connection, which reset its one send buffer: such values
    // must be typed (make_codec) before the request writes anything into the buffer.
    bool may_need_temp_lob() const {
        return step_ == Step::lob_parameter || step_ == Step::lob_variable;
    }

private:
    // What a value of the variable goes through before its record binds it.
    enum class Step : std::uint8_t {
        as_is,
        integer,        // INTEGER within MIN_SQLINT..MAX_SQLINT, else BIGINT
        number,         // the exact decimal that the value's text spells; FLOAT for a float
                        // beyond the DECIMAL exponents
        truth_text,     // a BOOLEAN parameter: "t" or "f"
        truth_int,      // any other parameter: 1 or 0
        text,           // text in the connection's locale
        blob_data,      // BYTE and TEXT parameters: the value follows as blob pieces
        lob_parameter,  // BLOB, CLOB, NCLOB and LONG parameters of a string or binary variable
        lob_variable,   // a large-object variable
        unsupported,
    };

    // Where a typed value goes (param_codec.cpp): its frame into the send buffer, its
    // codec object, or both.
    template <bool Writes, bool MakesObjects>
    class Target;
    template <typename To>
    void encode(nb::handle value, const BindTypingContext& ctx, To& target,
                std::optional<BlobData>& blob, std::int64_t row) const;
    nb::object column_value(nb::handle value, const BindTypingContext& ctx) const;
    template <typename To>
    void encode_value(nb::handle value, const BindTypingContext& ctx, To& target,
                      std::optional<BlobData>& blob) const;
    bool fits_integer(nb::handle value) const;
    // A number bound as a NUMBER: an int, float or Decimal of a subclass as the plain int,
    // float or Decimal it holds (its own text, an IntEnum's name or a bool's "True", may
    // spell no number, or another one), as the DECIMAL codec reads it; any other value as
    // it is.
    static nb::object plain_number(nb::handle value);
    nb::object temp_lob_locator(const BindTypingContext& ctx, nb::handle lob_type,
                                nb::handle value) const;

    Step step_ = Step::unsupported;
    const TypeCodec* record_ = nullptr;       // the record that binds the values
    const TypeCodec* wide_record_ = nullptr;  // integer: BIGINT; number: FLOAT; large
                                              // objects: SENDRECV
    ParamField field_;
    std::size_t position_ = 0;
    std::uint16_t nivra_type_num_ = 0;
    nb::object lob_type_ = nb::none();  // type of the temporary large objects made
    const char* lob_name_ = "clob";     // UDT name bound with a large-object locator
    // Limits read when the codec is worked out.
    nb::object min_sqlint_ = nb::none(), max_sqlint_ = nb::none();
    long long min_int_ = 0, max_int_ = 0;
    long long max_inline_size_ = 0;  // longest value bound inline to a large-object parameter
};

// The typing of one value as a request asks for it: the pair (codec, blob entry), the
// entry being the empty tuple or (data, size). `input_field` must be an InputField
// (TypeError otherwise).
nb::tuple get_sqltype_from_value(nb::handle value, nb::handle dbtype, nb::handle input_field,
                                 const BindTypingContext& ctx);

}  // namespace nivradb

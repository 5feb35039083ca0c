// The server message catalogue ERR_MSG_FORMAT: server error code -> message template.
//
// The table is described compactly: the runs of codes it holds, the codes with a template
// of their own, the optical-subsystem family that follows one pattern, and the pairs of
// codes that share one text. Every other code gets one neutral template of ours that still
// shows the server's message text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "impl/bindings.hpp"
#include "impl/module/constants.hpp"

namespace nivradb {
namespace {

struct CodeRun {
    std::int32_t first;  // highest code of the run (closest to zero)
    std::int32_t last;   // lowest code of the run
};

// Every code of the catalogue, as runs in descending order of code.
constexpr CodeRun kRuns[] = {
    {-1, -79},        {-100, -188},     {-190, -399},     {-415, -415},     {-425, -425},
    {-458, -458},     {-500, -798},     {-800, -813},     {-816, -853},     {-855, -999},
    {-1200, -1239},   {-1250, -1252},   {-1254, -1254},   {-1257, -1258},   {-1260, -1286},
    {-1290, -1290},   {-1293, -1296},   {-1800, -1833},   {-5000, -5013},   {-5020, -5022},
    {-5030, -5030},   {-5801, -5824},   {-5848, -5849},   {-5851, -5857},   {-5901, -5904},
    {-6000, -6000},   {-6050, -6060},   {-6100, -6140},   {-6142, -6145},   {-6200, -6200},
    {-6229, -6232},   {-6240, -6268},   {-6299, -6303},   {-6501, -6501},   {-6510, -6510},
    {-6600, -6611},   {-6701, -6714},   {-6730, -6730},   {-6801, -6805},   {-6811, -6815},
    {-6820, -6821},   {-6826, -6828},   {-6831, -6831},   {-6850, -6850},   {-6880, -6880},
    {-6901, -6922},   {-7000, -7199},   {-7350, -7353},   {-7400, -7406},   {-7411, -7413},
    {-7420, -7433},   {-7435, -7443},   {-7469, -7476},   {-7490, -7494},   {-7500, -7503},
    {-7510, -7515},   {-7520, -7524},   {-7530, -7532},   {-7535, -7536},   {-7538, -7538},
    {-7540, -7541},   {-7543, -7549},   {-7560, -7568},   {-7570, -7575},   {-7580, -7586},
    {-7590, -7610},   {-7620, -7622},   {-8200, -8270},   {-8300, -8325},   {-8328, -8329},
    {-8331, -8337},   {-8351, -8378},   {-8400, -8410},   {-8429, -8429},   {-9200, -9202},
    {-9250, -9263},   {-9265, -9275},   {-9300, -9304},   {-9400, -9412},   {-9421, -9499},
    {-9600, -9657},   {-9659, -9665},   {-9700, -9722},   {-9740, -9757},   {-9780, -9788},
    {-9790, -9827},   {-9831, -9880},   {-9882, -9890},   {-9901, -9914},   {-9919, -9921},
    {-9923, -9935},   {-9940, -9946},   {-9950, -9953},   {-9960, -10000},  {-10112, -10112},
    {-12000, -12106}, {-12108, -12138}, {-12141, -12144}, {-12146, -12146}, {-12201, -12227},
    {-12233, -12235}, {-12240, -12247}, {-12800, -12806}, {-14500, -14504}, {-14506, -14513},
    {-14551, -14551}, {-14562, -14567}, {-14571, -14579}, {-14581, -14591}, {-19800, -19851},
    {-19989, -19997}, {-21400, -21415}, {-21500, -21500}, {-21511, -21537}, {-21539, -21539},
    {-23100, -23115}, {-23190, -23190}, {-23194, -23199}, {-23501, -23580}, {-23600, -23642},
    {-23700, -23702}, {-23705, -23707}, {-23709, -23710}, {-23712, -23721}, {-23723, -23726},
    {-23730, -23774}, {-23800, -23808}, {-23850, -23861}, {-23900, -23913}, {-23915, -23937},
    {-23950, -23954}, {-23958, -23977}, {-23979, -23990}, {-24000, -24006}, {-24100, -24151},
    {-24161, -24166}, {-24200, -24201}, {-24250, -24262}, {-24300, -24308}, {-25539, -25540},
    {-25545, -25599}, {-25700, -25713}, {-25718, -25718}, {-25720, -25729}, {-25731, -25741},
    {-25745, -25748}, {-25785, -25791}, {-25800, -25862}, {-26000, -26044}, {-26047, -26064},
    {-26071, -26082}, {-26084, -26088}, {-26090, -26103}, {-26105, -26115}, {-26151, -26176},
    {-26178, -26200}, {-26213, -26214}, {-26216, -26216}, {-26360, -26365}, {-26371, -26371},
    {-26381, -26392}, {-26401, -26404}, {-26406, -26408}, {-26431, -26431}, {-26451, -26488},
    {-26491, -26491}, {-26500, -26510}, {-26512, -26516}, {-26520, -26520}, {-26525, -26525},
    {-26528, -26530}, {-26532, -26532}, {-26534, -26534}, {-26536, -26538}, {-26540, -26540},
    {-26543, -26544}, {-26546, -26547}, {-26552, -26552}, {-26555, -26555}, {-26557, -26561},
    {-26563, -26565}, {-26600, -26601}, {-26700, -26736}, {-26750, -26754}, {-26801, -26802},
    {-26811, -26816}, {-26901, -26905}, {-26907, -26907}, {-26910, -26917}, {-26930, -26943},
    {-26950, -26966}, {-26981, -26981}, {-26991, -26993}, {-27000, -27010}, {-27100, -27100},
    {-27151, -27157}, {-27200, -27210}, {-28001, -28016}, {-28021, -28022}, {-29000, -29000},
    {-29002, -29019}, {-29028, -29037}, {-29039, -29060}, {-29062, -29071}, {-29080, -29089},
    {-32000, -32007}, {-32009, -32028}, {-32030, -32031}, {-32033, -32034}, {-32100, -32104},
    {-32110, -32142}, {-32145, -32152}, {-32164, -32165}, {-32167, -32185}, {-32190, -32194},
    {-32500, -32530}, {-32532, -32532}, {-32540, -32540}, {-32550, -32566}, {-32600, -32605},
    {-32609, -32612}, {-33400, -33401}, {-33412, -33417}, {-33426, -33426}, {-33428, -33428},
    {-33441, -33449}, {-33456, -33456}, {-33458, -33458}, {-33471, -33471}, {-33481, -33483},
    {-33487, -33489}, {-33500, -33502}, {-33512, -33523}, {-34380, -34383}, {-34388, -34390},
    {-34393, -34396},
};

struct KnownText {
    std::int32_t code;
    std::string_view text;
};

// Templates of their own, in descending order of code. Besides the texts the servers are
// known to use word for word, the errors a user meets first (unknown or duplicate tables,
// columns and indexes; unique, NOT NULL, check and referential constraints; values too long,
// conversions, overflow and division; locks and dead-locks) say what happened, with a "%s"
// where the server's detail (the object's name, the value, the constraint) goes.
constexpr KnownText kKnownTexts[] = {
    {-1, R"t(Not owner)t"},
    {-2, R"t(No such file or directory)t"},
    {-12, R"t(Not enough core)t"},
    {-13, R"t(Permission denied)t"},
    {-28, R"t(No space left on device)t"},
    {-61, R"t(Connection refused)t"},
    {-79, R"t(No record locks available)t"},
    {-100, R"t(ISAM error:  duplicate value for a record with unique key.)t"},
    {-107, R"t(ISAM error: the row is locked by another session.)t"},
    {-113, R"t(ISAM error: the table is locked by another session.)t"},
    {-128, R"t(ISAM error: no logging)t"},
    {-143, R"t(ISAM error: deadlock detected)t"},
    {-144, R"t(ISAM error: the key value is locked by another session.)t"},
    {-154, R"t(ISAM error: the wait for a lock ran out of time.)t"},
    {-201, R"t(A syntax error has occurred.)t"},
    {-206, R"t(The specified table (%s) is not in the database.)t"},
    {-217, R"t(Column (%s) not found in any table in the query (or SLV is undefined).)t"},
    {-233, R"t(Cannot read a row that another session holds locked (%s).)t"},
    {-239, R"t(Could not insert new row - duplicate value in a UNIQUE INDEX column (%s).)t"},
    {-243,
     R"t(Cannot find where to read in table (%s); another session's lock is the usual cause.)t"},
    {-244,
     R"t(Cannot read the next row of table (%s); another session's lock is the usual cause.)t"},
    {-245,
     R"t(Cannot read table (%s) through its index; another session's lock is the usual cause.)t"},
    {-263, R"t(Cannot lock a row of table (%s) for the update; another session holds it.)t"},
    {-268, R"t(Unique constraint (%s) violated.)t"},
    {-289, R"t(Cannot lock table (%s); another session holds a lock on it.)t"},
    {-310, R"t(Cannot create table (%s): a table of that name exists already.)t"},
    {-316, R"t(Cannot create index (%s): an index of that name exists already.)t"},
    {-319, R"t(No index named (%s) exists in the database.)t"},
    {-324, R"t(Column name (%s) is ambiguous: more than one column of the statement bears it.)t"},
    {-328, R"t(Cannot add column (%s): the table has a column of that name already.)t"},
    {-378, R"t(The row is locked by another session (%s).)t"},
    {-387, R"t(No connect permission.)t"},
    {-391, R"t(Cannot insert a null into column (%s).)t"},
    {-530, R"t(A check constraint refused the row (%s).)t"},
    {-533, R"t(Extent size too small, minimum size is %sk.)t"},
    {-691,
     R"t(No row of the referenced table has this key (%s): a referential constraint refused it.)t"},
    {-692,
     R"t(Rows of another table refer to this key (%s): a referential constraint refused it.)t"},
    {-703, R"t(A column of the primary key of table (%s) would hold NULL.)t"},
    {-746, R"t(%s)t"},
    {-761, R"t(NIVRASYSSERVER does not match either DBSERVERNAME or DBSERVERALIASES.)t"},
    {-852, R"t(Write failed. %u rows unloaded (check ulimit or disk space).)t"},
    {-908, R"t(Attempt to connect to database server (%s) failed.)t"},
    {-937, R"t(User Defined Routine error.)t"},
    {-951, R"t(Incorrect password or user %s is not known on the database server.)t"},
    {-970, R"t(Materialized view name or table name length should not exceeds (%d).)t"},
    {-1202, R"t(The statement divided by zero (%s).)t"},
    {-1213, R"t(A character value could not be converted to a number (%s).)t"},
    {-1214, R"t(The value is out of the range of a SMALLINT (%s).)t"},
    // The server reports a value beyond an INTEGER and one beyond a BIGINT or INT8 alike.
    {-1215, R"t(The value is out of the range of an INTEGER, INT8 or BIGINT (%s).)t"},
    {-1218, R"t(A character value could not be converted to a date (%s).)t"},
    {-1226, R"t(A DECIMAL or MONEY value has more digits than its precision allows (%s).)t"},
    {-1263, R"t(A field of a DATETIME or INTERVAL value is out of range or not valid (%s).)t"},
    {-1279, R"t(The value is too long for character column (%s).)t"},
    {-1803, R"t(Connection does not exist.)t"},
    {-7001, R"t(exact fetch returns more than requested number of rows.)t"},
    {-7002, R"t(are not enough values.)t"},
    {-7003, R"t(too many values.)t"},
    {-7013, R"t(Referencing column (%s) in foreign key constraint are incompatible.)t"},
    {-8328, R"t(Write failed. %.0lf rows unloaded (check ulimit or disk space).)t"},
    {-8329, R"t(Write failed. %lld rows unloaded (check ulimit or disk space).)t"},
    {-9811, R"t(Invalid smart-large-object fd (%d).)t"},
    {-9831, R"t(Could not find opclass id (%d) while resolving compare routine for index.)t"},
    {-9833, R"t(Could not find extended type (%d) for index.)t"},
    {-9834, R"t([Internal] Could not find routine env (%d) for functional key.)t"},
    {-9835, R"t(Could not find routine id (%d) for functional key.)t"},
    {-9921, R"t(Cannot locate source type xid (%d).)t"},
    {-19834, R"t(Error in unload due to invalid data : row number %d.)t"},
    {-19849, R"t(Error in unload due to invalid data : row number %s.)t"},
    {-23572, R"t(CM error: The capabilities for coserver %d have changed.)t"},
    {-23574, R"t(CM warning: CM/RSAM inconsistency detected.  %s will drop %s %s)t"},
    {-23575, R"t(CM warning: CM/RSAM inconsistency detected.  %s will drop chunk %d)t"},
    {-23576, R"t(CM warning: %s operation failed with ISAM error %d.)t"},
    {-23577, R"t(CM warning: XMF send failed in %s with XMF error %d.)t"},
    {-23723, R"t(Invalid field delimiter '%s'; Don't use '\', SPACE or HEX chars.)t"},
    {-23900,
     R"t(freeshdic FAILED: non-exclusive access   dic %s ref %d lk %d   possible memory loss)t"},
    {-23959, R"t(XBAR error: Internal error - Error %d from DFM %s at file %s line %d)t"},
    {-23960,
     R"t(XBAR error: Internal error - Unexpected message type %d received at file %s line %d)t"},
    {-23964, R"t(XBAR error: Internal error - Error %d from SCH %s at file %s line %d)t"},
    {-23965, R"t(XBAR error: Internal error - Error %d from XPL %s at file %s line %d)t"},
    {-23968, R"t(XBAR error: Internal error - Error %d from RSAM %s at file %s line %d)t"},
    {-23969, R"t(XBAR error: Invalid argument to %s: %s)t"},
    {-23973, R"t(XBAR error: Internal error - Error %d from CM %s at file %s line %d)t"},
    {-23975, R"t(XBAR error: Internal error - Error %d from MT %s at file %s line %d)t"},
    {-24000, R"t(Check executor internal error: %d   Query: %s)t"},
    {-24006, R"t(Session has additional 0x%06x information.)t"},
    {-24251, R"t(Dataflow Manager: Insufficient memory for request (%d bytes required))t"},
    {-24252, R"t(Dataflow Manager: Invalid parameter (%d, %s))t"},
    {-24253, R"t(Dataflow Manager: Internal error (%d, %s) contact product support.)t"},
    {-24254, R"t(Dataflow Manager: Caller defined error (%d, %s).)t"},
    {-24257, R"t(Dataflow Manager: No such flow control algorithm (%d).)t"},
    {-25582, R"t(Network connection is broken.)t"},
    {-25596, R"t(The NIVRASYSSERVER value is not listed in the sqlhosts file or the Registry.)t"},
    {-26106, R"t(You specified more than %d group numbers or names.)t"},
    {-26154, R"t(Could not open file: (file, errno))t"},
    {-26387,
     R"t(Cannot use r macro in BLOBDIR %s without having a matching macro in filename %s.)t"},
    {-26388,
     R"t(Cannot use r macro in CLOBDIR %s without having a matching macro in filename %s.)t"},
    {-26389, R"t(Range for r macro in BLOBDIR %s does not match range in filename %s.)t"},
    {-26390, R"t(Range for r macro in CLOBDIR %s does not match range in filename %s.)t"},
    {-29010, R"t(AS reply message (codepoint)t"},
    {-32182, R"t(Invalid number of estimated security labels %d.)t"},
    {-32192, R"t(Illegal number of security labels %d)t"},
    {-33500, R"t(Bad environment variable on line %d.)t"},
    {-33516, R"t(No messages found between %s and %s.)t"},
    {-33523, R"t(%s: Bad environment variable on line %d.)t"},
    {-34383, R"t(An unknown error '%d' occurred while reading the input stream)t"},
    {-34390, R"t(Invalid delimiter; Don't use '\\', SPACE, HEX or Multibyte chars.)t"},
    {-34395, R"t(Illegal multibyte character. Line# %d)t"},
    {-34396, R"t(Illegal wide character. Line# %d)t"},
};

// Pairs of codes that share one text object; the first of each pair is the one whose
// template the other reuses.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 21> kSharedTexts = {{
    {-253, -9713},    {-268, -7010},    {-316, -6058},    {-530, -7012},    {-692, -7011},
    {-926, -928},     {-1812, -9600},   {-5012, -5022},   {-6109, -6112},   {-6123, -6821},
    {-6259, -6265},   {-23759, -26185}, {-23761, -26187}, {-23764, -26190}, {-24300, -26090},
    {-24301, -26091}, {-24303, -26093}, {-26033, -26034}, {-33426, -33456}, {-33428, -33458},
    {-33442, -33483},
}};

// The optical-subsystem family: every code from -7000 to -7199 reads the same sentence with
// its own number, except those with a text of their own or shared with another code.
constexpr std::int32_t kOpticalFirst = -7000;
constexpr std::int32_t kOpticalLast = -7199;

constexpr std::size_t count_codes() {
    std::size_t n = 0;
    for (const CodeRun& run : kRuns) n += static_cast<std::size_t>(run.first - run.last + 1);
    return n;
}
static_assert(count_codes() == kCatalogueSize);
static_assert(std::size(kRuns) == 236);

constexpr bool runs_descend() {
    std::int32_t previous = 0;
    for (const CodeRun& run : kRuns) {
        if (run.first > previous - 1 || run.last > run.first) return false;
        previous = run.last;
    }
    return true;
}
static_assert(runs_descend());

constexpr bool in_runs(std::int32_t code) {
    for (const CodeRun& run : kRuns)
        if (code <= run.first && code >= run.last) return true;
    return false;
}

constexpr bool known_texts_valid() {
    std::int32_t previous = 0;
    for (const KnownText& known : kKnownTexts) {
        if (known.code >= previous || !in_runs(known.code) || known.text.empty()) return false;
        previous = known.code;
    }
    for (const auto& [source, alias] : kSharedTexts)
        if (!in_runs(source) || !in_runs(alias) || alias >= source) return false;
    return true;
}
static_assert(known_texts_valid());

// The shared pairs ordered by their second code, descending like the walk of the catalogue.
constexpr auto kSharedByAlias = [] {
    auto pairs = kSharedTexts;
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return pairs;
}();

constexpr bool sources_descend() {
    for (std::size_t i = 1; i < kSharedTexts.size(); ++i)
        if (kSharedTexts[i].first >= kSharedTexts[i - 1].first) return false;
    return true;
}
static_assert(sources_descend());

// Walks a table sorted by descending code alongside the descending walk of the catalogue:
// each code is looked up once, in constant time, however long the table is.
template <typename Table, typename CodeOf>
class DescendingCursor {
public:
    DescendingCursor(const Table& table, CodeOf code_of) : table_(table), code_of_(code_of) {}

    // The index of `code` in the table, or -1; codes must come in descending order.
    std::ptrdiff_t find(std::int32_t code) {
        while (next_ < std::size(table_) && code_of_(table_[next_]) > code) ++next_;
        if (next_ < std::size(table_) && code_of_(table_[next_]) == code)
            return static_cast<std::ptrdiff_t>(next_);
        return -1;
    }

private:
    const Table& table_;
    CodeOf code_of_;
    std::size_t next_ = 0;
};

void write_optical_text(std::int32_t code, std::string& out) {
    out.assign("Error ");
    out += std::to_string(-code);
    out += " from the optical subsystem.   Consult your appropriate subsystem manual.";
}

constexpr bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    return true;
}

constexpr bool texts_are_ascii() {
    for (const KnownText& known : kKnownTexts)
        if (!is_ascii(known.text)) return false;
    return is_ascii(kNeutralTemplate);
}
static_assert(texts_are_ascii());

// A new str of ASCII text (every template is ASCII), copied in without decoding.
nb::object new_text(std::string_view text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    nb::object obj = nb::steal(PyUnicode_New(size, 0x7F));
    if (!obj) throw nb::python_error();
    std::copy(text.begin(), text.end(), static_cast<char*>(PyUnicode_DATA(obj.ptr())));
    return obj;
}

}  // namespace

void setup_message_catalogue(nb::module_& m) {
    // Each code gets a text object of its own, except the pairs of codes that share one text:
    // the second code of a pair takes the very object of the first (made earlier, since the
    // codes are visited in descending order). The tables are walked alongside the codes.
    std::array<nb::object, kSharedTexts.size()> shared;
    DescendingCursor known(kKnownTexts, [](const KnownText& k) { return k.code; });
    DescendingCursor sources(kSharedTexts, [](const auto& pair) { return pair.first; });
    DescendingCursor aliases(kSharedByAlias, [](const auto& pair) { return pair.second; });
    const std::string_view neutral(kNeutralTemplate);
    std::string optical;

    // Made with room for every entry, so that the inserts never grow it.
    nb::dict catalogue =
        nb::steal<nb::dict>(_PyDict_NewPresized(static_cast<Py_ssize_t>(kCatalogueSize)));
    if (!catalogue) throw nb::python_error();
    for (const CodeRun& run : kRuns) {
        for (std::int32_t code = run.first; code >= run.last; --code) {
            nb::object text;
            if (const std::ptrdiff_t alias = aliases.find(code); alias >= 0) {
                const std::int32_t owner = kSharedByAlias[static_cast<std::size_t>(alias)].first;
                for (std::size_t i = 0; i < kSharedTexts.size(); ++i)
                    if (kSharedTexts[i].first == owner) text = shared[i];
            } else if (const std::ptrdiff_t k = known.find(code); k >= 0) {
                text = new_text(kKnownTexts[static_cast<std::size_t>(k)].text);
            } else if (code <= kOpticalFirst && code >= kOpticalLast) {
                write_optical_text(code, optical);
                text = new_text(optical);
            } else {
                text = new_text(neutral);
            }
            if (const std::ptrdiff_t source = sources.find(code); source >= 0)
                shared[static_cast<std::size_t>(source)] = text;
            nb::object key = nb::steal(PyLong_FromLong(code));
            if (!key || PyDict_SetItem(catalogue.ptr(), key.ptr(), text.ptr()) < 0)
                throw nb::python_error();
        }
    }
    // Bound only once complete, so no partial catalogue is ever visible.
    m.attr("ERR_MSG_FORMAT") = catalogue;
}

}  // namespace nivradb

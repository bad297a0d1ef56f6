// VIF tables of EN 13757-3 data records: unit, decimal scale, quantity and the
// DIFE rules for subunit, tariff or pipe of every value information code the
// metering server understands.

#include "metering/ostrel_global.h"
#include "metering/ostrel_records.h"

#include "foundation/convert.h"
#include "metering/wmbus.h"

#include <array>
#include <cstring>
#include <iterator>

namespace ostrel {
namespace {

using records::Bytes;
using wmbus::WMBus;

// Index of a table by code (0x00..0x7F): the first row that can answer the code,
// kNoRow when none. Built at compile time over the table itself, which stays the data.
constexpr quint8 kNoRow = 0xFF;
using CodeIndex = std::array<quint8, 128>;

// ---- device classes a table row or a rule may depend on ---------------------

enum class Dev : quint8 {
    // Any matches every device. In each table, the Any row of a group comes last, as the fallback
    // after the specific classes.
    Any,
    Water,
    Gas,
    Heat,
    Electricity,
    Composite,
    // True when the device is either a water meter or a heat meter.
    WaterOrHeat,
    HeatLrmQzvV0 // heat meter of type 4 from LRM or QZV, version 0: energy in Gcal
};

constexpr quint16 manWord(const char (&letters)[4])
{
    // Packs three capital letters into 15 bits, five bits each, with 'A' as 1. Example: "LRM"
    // gives (12 << 10) | (18 << 5) | 13 = 0x324D.
    return quint16(((letters[0] - 64) << 10) | ((letters[1] - 64) << 5) | (letters[2] - 64));
}

bool lrmOrQzv(const wmbus::DevStruct &dev)
{
    // Bit 15 is dropped so that only the 15 letter bits are compared.
    const quint16 man = dev.manId & 0x7FFF;
    return man == manWord("LRM") || man == manWord("QZV");
}

bool devIs(Dev cls, const wmbus::DevStruct &dev)
{
    // Maps each class to the WMBus device predicates. The LRM/QZV class also needs device type 4
    // and version 0.
    switch (cls) {
    case Dev::Any: return true;
    case Dev::Water: return WMBus::itsVodaRes(dev.devType);
    case Dev::Gas: return WMBus::itsGasRes(dev.devType);
    case Dev::Heat: return WMBus::itsTeploRes(dev.devType);
    case Dev::Electricity: return WMBus::itsElectroRes(dev.devType);
    case Dev::Composite: return WMBus::itsCompositeRes(dev.devType);
    case Dev::WaterOrHeat: return WMBus::itsVodaRes(dev.devType) || WMBus::itsTeploRes(dev.devType);
    case Dev::HeatLrmQzvV0: return dev.devType == 4 && dev.version == 0 && lrmOrQzv(dev);
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// ---- rules that turn the DIFEs into title, subunit and tariff or pipe --------

enum class Rule : quint8 {
    // Each rule names a contiguous group of rows in kTariffRules. findRule relies on that
    // grouping.
    Energy,
    ReactiveEnergy,
    Volume,
    Mass,
    Power,
    VolumeFlow,
    FlowTemperature,
    TemperatureDifference,
    ExternalTemperature,
    Pressure,
    TempLimit,
    MaxPowerCount,
    Channel, // channel of a manufacturer-specific record; the title is the caller's
    Fixed    // the title of the table row, no DIFE rule
};

enum class Post : quint8 {
    None,
    TariffPlus1, // tariff bits 4-5 of the DIFE plus 1 (pipe number)
    DifeHigh     // DIFE >> 4
};

constexpr qint8 kPrefixFromDife = -1; // prefix = DIFE >> 4
constexpr quint16 kAltTitle = 0xFFFF; // the rule's alternative title

// One case of the single DIFE of a two-byte DIB: (DIFE & mask) == value.
struct DifeCase
{
    quint8 mask;
    quint8 value;
    // A fixed prefix number, or kPrefixFromDife to take the DIFE's high nibble.
    qint8 prefix;
    Post postfix;
    quint16 title; // 0 keeps the rule's title
};

// Mask 0xCF ignores the tariff bits 4-5, which become the postfix through TariffPlus1, while bit 6
// picks prefix 1 or 2. Example: DIFE 0x50 masks to 0x40, giving prefix 2 and postfix ((0x50 >> 4)
// & 3) + 1 = 2.
const DifeCase kPipeCases[] = {
    {0xCF, 0x00, 1, Post::TariffPlus1, 0},
    {0xCF, 0x40, 2, Post::TariffPlus1, 0},
};

// Mask 0xDF ignores bit 5, so 0x10 and 0x30 both match the first row, while 0x20 must match
// exactly. The last two rows repeat this with bit 6 set and switch to the alternative title.
// Example: DIFE 0x70 masks to 0x50, giving postfix 7 and altTitle.
const DifeCase kTariffCases[] = {
    {0xDF, 0x10, 0, Post::DifeHigh, 0},
    {0xFF, 0x20, 0, Post::DifeHigh, 0},
    {0xDF, 0x50, 0, Post::DifeHigh, kAltTitle},
    {0xFF, 0x60, 0, Post::DifeHigh, kAltTitle},
};

// The first two tariff cases alone.
const DifeCase kTariffOnlyCases[] = {
    {0xDF, 0x10, 0, Post::DifeHigh, 0},
    {0xFF, 0x20, 0, Post::DifeHigh, 0},
};

// All masks are exact. DIFE 0x30 only changes the title to 39, with no prefix or postfix. A DIFE
// not listed, such as 0x01, matches nothing and keeps the rule's title with both numbers 0.
const DifeCase kVolumeCases[] = {
    {0xFF, 0x00, 1, Post::TariffPlus1, 0},
    {0xFF, 0x10, 1, Post::TariffPlus1, 0},
    {0xFF, 0x20, 1, Post::TariffPlus1, 0},
    {0xFF, 0x40, 2, Post::TariffPlus1, 0},
    {0xFF, 0x50, 2, Post::TariffPlus1, 0},
    {0xFF, 0x60, 2, Post::TariffPlus1, 0},
    {0xFF, 0x30, 0, Post::None, 39},
};

// DIFEs 0x30 and 0x70 change the title to 33 and keep a prefix (1 or 2) from bit 6, but give no
// postfix.
const DifeCase kMassCases[] = {
    {0xFF, 0x00, 1, Post::TariffPlus1, 0},
    {0xFF, 0x10, 1, Post::TariffPlus1, 0},
    {0xFF, 0x20, 1, Post::TariffPlus1, 0},
    {0xFF, 0x40, 2, Post::TariffPlus1, 0},
    {0xFF, 0x50, 2, Post::TariffPlus1, 0},
    {0xFF, 0x60, 2, Post::TariffPlus1, 0},
    {0xFF, 0x30, 1, Post::None, 33},
    {0xFF, 0x70, 2, Post::None, 33},
};

// A matching DIFE here replaces the rule's title with 10, and the flow temperature cases below use
// 17 the same way.
const DifeCase kVolumeFlowCases[] = {
    {0xCF, 0x00, 1, Post::TariffPlus1, 10},
    {0xCF, 0x40, 2, Post::TariffPlus1, 10},
};

const DifeCase kFlowTemperatureCases[] = {
    {0xCF, 0x00, 1, Post::TariffPlus1, 17},
    {0xCF, 0x40, 2, Post::TariffPlus1, 17},
};

// Only DIFEs 0x20 and 0x40 set a prefix; neither sets a postfix or changes the title.
const DifeCase kTemperatureDifferenceCases[] = {
    {0xFF, 0x20, 1, Post::None, 0},
    {0xFF, 0x40, 2, Post::None, 0},
};

// Bit 4 picks title 34 or 36, and bit 6 picks prefix 1 or 2.
const DifeCase kExternalTemperatureCases[] = {
    {0xFF, 0x00, 1, Post::None, 34},
    {0xFF, 0x10, 1, Post::None, 36},
    {0xFF, 0x40, 2, Post::None, 34},
    {0xFF, 0x50, 2, Post::None, 36},
};

// The prefix is the whole high nibble. Example: DIFE 0x30 masks to 0x10 and gives prefix 3.
const DifeCase kChannelCases[] = {
    {0xDF, 0x10, kPrefixFromDife, Post::None, 0},
    {0xFF, 0x20, kPrefixFromDife, Post::None, 0},
};

enum class Extra : quint8 {
    None,
    ThreeByteTariff, // DIF, DIFE, DIFE: second DIFE gives tariff + 3, first DIFE bit 6 the alt title
    Composite        // subunit from the tariff bits of all DIFEs; a bare DIF has no title
};

struct TariffRule
{
    // Several rows can share a rule. They differ by device class, and the first row whose class
    // matches applies.
    Rule rule;
    Dev dev;
    quint16 title;
    quint16 altTitle;
    const DifeCase *cases;
    int caseCount;
    Extra extra;
};

// Expands to the case array pointer and its length, filling the two case fields of a TariffRule.
#define CASES(a) a, int(std::size(a))
#define NO_CASES nullptr, 0

// The first row of a rule whose device class matches applies.
constexpr TariffRule kTariffRules[] = {
    {Rule::Energy, Dev::Heat, 4, 0, CASES(kPipeCases), Extra::None},
    {Rule::Energy, Dev::Electricity, 2, 41, CASES(kTariffCases), Extra::ThreeByteTariff},
    {Rule::Energy, Dev::Any, 1, 0, NO_CASES, Extra::None},
    {Rule::ReactiveEnergy, Dev::Any, 3, 40, CASES(kTariffCases), Extra::ThreeByteTariff},
    {Rule::Volume, Dev::Composite, 5, 0, NO_CASES, Extra::Composite},
    {Rule::Volume, Dev::Water, 44, 0, CASES(kVolumeCases), Extra::None},
    {Rule::Volume, Dev::Gas, 45, 0, CASES(kVolumeCases), Extra::None},
    {Rule::Volume, Dev::Heat, 28, 0, CASES(kVolumeCases), Extra::None},
    {Rule::Volume, Dev::Any, 5, 0, CASES(kVolumeCases), Extra::None},
    {Rule::Mass, Dev::WaterOrHeat, 46, 0, CASES(kMassCases), Extra::None},
    {Rule::Mass, Dev::Any, 6, 0, CASES(kMassCases), Extra::None},
    {Rule::Power, Dev::Heat, 29, 0, NO_CASES, Extra::None},
    {Rule::Power, Dev::Any, 9, 0, NO_CASES, Extra::None},
    {Rule::VolumeFlow, Dev::Any, 32, 0, CASES(kVolumeFlowCases), Extra::None},
    {Rule::FlowTemperature, Dev::Any, 30, 0, CASES(kFlowTemperatureCases), Extra::None},
    {Rule::TemperatureDifference, Dev::Any, 12, 0, CASES(kTemperatureDifferenceCases), Extra::None},
    {Rule::ExternalTemperature, Dev::Any, 13, 0, CASES(kExternalTemperatureCases), Extra::None},
    {Rule::Pressure, Dev::Composite, 14, 0, NO_CASES, Extra::Composite},
    {Rule::Pressure, Dev::Any, 14, 0, CASES(kPipeCases), Extra::None},
    {Rule::TempLimit, Dev::Any, 60, 0, CASES(kPipeCases), Extra::None},
    {Rule::MaxPowerCount, Dev::Heat, 61, 0, CASES(kPipeCases), Extra::None},
    {Rule::MaxPowerCount, Dev::Any, 61, 0, CASES(kTariffOnlyCases), Extra::None},
    {Rule::Channel, Dev::Any, 0, 0, CASES(kChannelCases), Extra::None},
    {Rule::Fixed, Dev::Any, 0, 0, NO_CASES, Extra::None},
};

#undef CASES
#undef NO_CASES

// The first row of each rule in kTariffRules.
constexpr std::array<quint8, int(Rule::Fixed) + 1> kRuleIndex = [] {
    // Walking the rows backwards leaves each rule at its lowest row index. A rule with no rows
    // would keep kNoRow.
    std::array<quint8, int(Rule::Fixed) + 1> index{};
    for (quint8 &i : index)
        i = kNoRow;
    for (int i = int(std::size(kTariffRules)) - 1; i >= 0; --i)
        index[int(kTariffRules[i].rule)] = quint8(i);
    return index;
}();

const TariffRule &findRule(Rule rule, const wmbus::DevStruct &dev)
{
    // The scan starts at the rule's first row and stops at the first row of the same rule whose
    // class matches. If the index were kNoRow, the loop would not run and the Fixed row would be
    // returned.
    for (std::size_t i = kRuleIndex[int(rule)]; i < std::size(kTariffRules); ++i) {
        const TariffRule &r = kTariffRules[i];
        if (r.rule == rule && devIs(r.dev, dev))
            return r;
    }
    return kTariffRules[std::size(kTariffRules) - 1]; // every rule ends with a Dev::Any row
}

void applyRule(Rule rule, quint16 fixedTitle, Bytes dib, const wmbus::DevStruct &dev, ValueStruct &value)
{
    const TariffRule &r = findRule(rule, dev);
    // fixedTitle is used only by Rule::Fixed. Every other rule takes the title of its row and may
    // change it from the DIFE cases.
    quint16 title = rule == Rule::Fixed ? fixedTitle : r.title;
    qint32 prefix = 0;
    qint32 postfix = 0;

    // The branch depends on the DIB length: a composite rule, a single DIFE, or a three-byte DIB
    // for ThreeByteTariff rules. Any other length keeps the row's title with prefix and postfix 0.
    if (r.extra == Extra::Composite) {
        if (dib.size <= 1) {
            title = 0;
        } else {
            // The prefix is 1 plus the tariff bits of each DIFE read as base-4 digits, lowest
            // first. Example: DIB {DIF, 0x20, 0x10} gives 1 + 2·1 + 1·4 = 7.
            qint32 weight = 1;
            prefix = 1;
            for (int i = 1; i < dib.size; ++i) {
                prefix += ((dib[i] >> 4) & 0x03) * weight;
                weight *= 4;
            }
        }
    } else if (dib.size == 2) {
        const quint8 dife = dib[1];
        // The first matching case wins. Without a match, the row's title stays and both numbers
        // remain 0.
        for (int i = 0; i < r.caseCount; ++i) {
            const DifeCase &c = r.cases[i];
            if ((dife & c.mask) != c.value)
                continue;
            prefix = c.prefix == kPrefixFromDife ? qint32(dife >> 4) : c.prefix;
            if (c.postfix == Post::TariffPlus1)
                postfix = ((dife >> 4) & 0x03) + 1;
            else if (c.postfix == Post::DifeHigh)
                postfix = dife >> 4;
            if (c.title != 0)
                title = c.title == kAltTitle ? r.altTitle : c.title;
            break;
        }
    } else if (dib.size == 3 && r.extra == Extra::ThreeByteTariff) {
        const quint8 first = dib[1];
        const quint8 second = dib[2];
        // Only a second DIFE of 0x10, 0x30 or 0x20 counts. The postfix is then 4, 6 or 5 (second /
        // 16 + 3), and bit 6 of the first DIFE switches to the alternative title.
        if ((second & 0xDF) == 0x10 || second == 0x20) {
            postfix = second / 16 + 3;
            if (first & 0x40)
                title = r.altTitle;
        }
    }

    // The channel rule writes only the prefix, so the title and postfix set by an earlier table
    // lookup survive.
    if (rule == Rule::Channel) {
        value.prefixNum = prefix;
        return;
    }
    value.titleId = title;
    value.prefixNum = prefix;
    value.postfixNum = postfix;
}

// ---- VIF ranges ----------------------------------------------------------------

// code & expMask + expOffset is the decimal exponent; with unitMask the unit is
// edId + (code & unitMask) (durations: seconds, minutes, hours, days).
struct VifRow
{
    // Inclusive range of codes, with the extension bit already removed.
    quint8 first;
    quint8 last;
    Dev dev;
    quint16 edId;
    quint8 unitMask;
    // Example: code 0x13 in the m3 row gives exponent (0x13 & 7) - 6 = -3, so "12345" becomes
    // "12.345".
    quint8 expMask;
    qint8 expOffset;
    Rule rule;
    quint16 title; // Rule::Fixed only
};

//   first last  device             edId unit exp  offset rule                         title
constexpr VifRow kPrimaryRows[] = {
    {0x00, 0x07, Dev::Any,          2,  0, 0x07, -6, Rule::Energy,                0},  // kWh
    {0x08, 0x0F, Dev::HeatLrmQzvV0, 9,  0, 0x07, -9, Rule::Energy,                0},  // Gcal
    {0x08, 0x0F, Dev::Any,          6,  0, 0x07, -3, Rule::Energy,                0},  // kJ
    {0x10, 0x17, Dev::Any,          10, 0, 0x07, -6, Rule::Volume,                0},  // m3
    {0x18, 0x1F, Dev::Heat,         14, 0, 0x07, -6, Rule::Mass,                  0},  // t
    {0x18, 0x1F, Dev::Any,          13, 0, 0x07, -3, Rule::Mass,                  0},  // kg
    {0x20, 0x23, Dev::Any,          15, 3, 0x00, 0,  Rule::Fixed,                 7},  // on time
    {0x24, 0x27, Dev::Any,          15, 3, 0x00, 0,  Rule::Fixed,                 37}, // operating time
    {0x28, 0x2F, Dev::Any,          21, 0, 0x07, -3, Rule::Power,                 0},  // W
    {0x30, 0x37, Dev::Any,          47, 0, 0x07, -6, Rule::Power,                 0},  // MJ/h
    {0x38, 0x3F, Dev::Any,          25, 0, 0x07, -6, Rule::VolumeFlow,            0},  // m3/h
    {0x40, 0x47, Dev::Any,          26, 0, 0x07, -7, Rule::VolumeFlow,            0},  // m3/min
    {0x48, 0x4F, Dev::Any,          27, 0, 0x07, -9, Rule::VolumeFlow,            0},  // m3/s
    {0x50, 0x57, Dev::Any,          28, 0, 0x07, -3, Rule::Fixed,                 11}, // kg/h
    {0x58, 0x5B, Dev::Any,          29, 0, 0x03, -3, Rule::FlowTemperature,       0},  // C
    {0x5C, 0x5F, Dev::Any,          29, 0, 0x03, -3, Rule::Fixed,                 31}, // return C
    {0x60, 0x63, Dev::Any,          30, 0, 0x03, -3, Rule::TemperatureDifference, 0},  // K
    {0x64, 0x67, Dev::Any,          29, 0, 0x03, -3, Rule::ExternalTemperature,   0},  // C
    {0x68, 0x6B, Dev::Any,          32, 0, 0x03, -3, Rule::Pressure,              0},  // bar
    {0x70, 0x73, Dev::Any,          15, 3, 0x00, 0,  Rule::Fixed,                 16}, // averaging
    {0x74, 0x77, Dev::Any,          15, 3, 0x00, 0,  Rule::Fixed,                 15}, // actuality
};

// After VIF 0xFB.
constexpr VifRow kExtendedFBRows[] = {
    {0x00, 0x01, Dev::Any, 34, 0, 0x01, -1, Rule::Energy,                0},  // MWh
    {0x02, 0x03, Dev::Any, 4,  0, 0x01, 0,  Rule::ReactiveEnergy,        0},  // kVARh
    {0x04, 0x07, Dev::Any, 3,  0, 0x03, 0,  Rule::ReactiveEnergy,        0},  // VARh
    {0x08, 0x09, Dev::Any, 36, 0, 0x01, -1, Rule::Energy,                0},  // GJ
    {0x0C, 0x0F, Dev::Any, 23, 0, 0x03, -1, Rule::Energy,                0},  // Mcal
    {0x18, 0x19, Dev::Any, 14, 0, 0x01, 2,  Rule::Mass,                  0},  // t
    {0x21, 0x21, Dev::Any, 82, 0, 0x00, -1, Rule::Volume,                0},  // 0.1 feet3
    {0x22, 0x22, Dev::Any, 77, 0, 0x00, -1, Rule::Volume,                0},  // 0.1 US gal
    {0x23, 0x23, Dev::Any, 77, 0, 0x00, 0,  Rule::Volume,                0},  // US gal
    {0x24, 0x24, Dev::Any, 78, 0, 0x00, -3, Rule::VolumeFlow,            0},  // 0.001 US gal/min
    {0x25, 0x25, Dev::Any, 78, 0, 0x00, 0,  Rule::VolumeFlow,            0},  // US gal/min
    {0x26, 0x26, Dev::Any, 79, 0, 0x00, 0,  Rule::VolumeFlow,            0},  // US gal/h
    {0x28, 0x29, Dev::Any, 38, 0, 0x01, -1, Rule::Power,                 0},  // MW
    {0x30, 0x31, Dev::Any, 48, 0, 0x01, -1, Rule::Power,                 0},  // GJ/h
    {0x58, 0x5B, Dev::Any, 31, 0, 0x03, -3, Rule::FlowTemperature,       0},  // F
    {0x5C, 0x5F, Dev::Any, 31, 0, 0x03, -3, Rule::Fixed,                 31}, // return F
    {0x60, 0x63, Dev::Any, 31, 0, 0x03, -3, Rule::TemperatureDifference, 0},  // F
    {0x64, 0x67, Dev::Any, 31, 0, 0x03, -3, Rule::FlowTemperature,       0},  // F
    {0x70, 0x73, Dev::Any, 31, 0, 0x03, -3, Rule::TempLimit,             0},  // F
    {0x74, 0x77, Dev::Any, 29, 0, 0x03, -3, Rule::TempLimit,             0},  // C
    {0x78, 0x7F, Dev::Any, 21, 0, 0x07, -3, Rule::MaxPowerCount,         0},  // W
};

// After VIF 0xFD: the ranges that are readings (voltage and current).
constexpr VifRow kExtendedFDRows[] = {
    {0x40, 0x4F, Dev::Any, 58, 0, 0x0F, -9,  Rule::Fixed, 58}, // V
    {0x50, 0x5F, Dev::Any, 59, 0, 0x0F, -12, Rule::Fixed, 59}, // A
};

template <std::size_t N>
constexpr CodeIndex vifIndex(const VifRow (&rows)[N])
{
    // Each code maps to the earliest row whose range covers it, because later rows are overwritten
    // when walking backwards. Codes covered by no row stay kNoRow. For code 0x08, this points at
    // the Gcal row, so the kJ row is reached only when the device class test fails.
    CodeIndex index{};
    for (quint8 &i : index)
        i = kNoRow;
    for (int i = int(N) - 1; i >= 0; --i) {
        for (int code = rows[i].first; code <= rows[i].last; ++code)
            index[code] = quint8(i);
    }
    return index;
}

// Built at compile time, so a lookup costs one array read plus a short forward scan.
constexpr CodeIndex kPrimaryIndex = vifIndex(kPrimaryRows);
constexpr CodeIndex kExtendedFBIndex = vifIndex(kExtendedFBRows);
constexpr CodeIndex kExtendedFDIndex = vifIndex(kExtendedFDRows);

// The first row of the range of code whose device class matches. code is below 0x80.
template <std::size_t N>
const VifRow *findVifRow(const VifRow (&rows)[N], const CodeIndex &index, quint8 code,
                         const wmbus::DevStruct &dev)
{
    // Rows after the indexed one can belong to other ranges, hence the range test. kNoRow is at
    // least N for these tables, so an unknown code gives nullptr. Callers mask the code with 0x7F
    // to stay inside the 128-entry index.
    for (std::size_t i = index[code]; i < N; ++i) {
        const VifRow &r = rows[i];
        if (code >= r.first && code <= r.last && devIs(r.dev, dev))
            return &r;
    }
    return nullptr;
}

// Moves the decimal point of a value text by a power of ten, digit by digit:
// no rounding, trailing zeros kept.
QString scaleAnyText(const QString &text, int exponent)
{
    QString digits = text;
    int e = 0;
    const int point = digits.indexOf(QLatin1Char('.'));
    // Only a point after at least one character is taken as a decimal point. The exponent is
    // reduced by the number of fractional digits.
    if (point >= 1) {
        e = -(digits.size() - point - 1);
        digits.remove(point, 1);
    }
    bool negative = false;
    if (digits.startsWith(QLatin1Char('-'))) {
        negative = true;
        digits.remove(0, 1);
    }
    e += exponent;
    const QString lower = digits.toLower();
    // A real that is not a number has no digits to move.
    if (lower == QLatin1String("nan") || lower == QLatin1String("inf"))
        return digits;
    // Zeros are prepended until a digit stands before the point. Example: "12.5" with exponent -3
    // becomes "125" with e = -4, then "00125", then "0.0125".
    if (e < 0) {
        while (digits.size() <= -e)
            digits.prepend(QLatin1Char('0'));
        digits.insert(digits.size() + e, QLatin1Char('.'));
    } else if (e > 0) {
        // A positive exponent appends zeros: "12" with exponent 2 gives "1200".
        digits.append(QString(e, QLatin1Char('0')));
    }
    return Ostrel::delPrevNulls(negative ? QLatin1Char('-') + digits : digits);
}

// The same steps on the stack for a text of digits, points and minus signs only
// (every number a meter sends): no QString until the result. False for any other
// text, which takes the general way above. The result is the same either way.
constexpr int kMaxPlainText = 256;
constexpr int kMaxPlainExponent = 64;

bool scalePlainText(QStringView text, int exponent, QString &result)
{
    const int size = int(text.size());
    // These limits keep both stack buffers large enough. The second buffer holds up to 256
    // characters plus 2·64 zeros plus the sign and point.
    if (size > kMaxPlainText || exponent > kMaxPlainExponent || exponent < -kMaxPlainExponent)
        return false;
    char digits[kMaxPlainText];
    int count = 0;
    int point = -1;
    for (int i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        // Any other character, such as a letter or exponent mark, sends the text to scaleAnyText.
        if (!((c >= u'0' && c <= u'9') || c == u'.' || c == u'-'))
            return false;
        // Only the first point is recorded and later removed.
        if (c == u'.' && point < 0)
            point = i;
        digits[count++] = char(c);
    }
    int e = 0;
    if (point >= 1) {
        e = -(count - point - 1);
        std::memmove(digits + point, digits + point + 1, std::size_t(count - point - 1));
        --count;
    }
    const char *d = digits;
    const bool negative = count > 0 && d[0] == '-';
    if (negative) {
        ++d;
        --count;
    }
    e += exponent;

    // The sign, the zeros the point needs in front, the digits with the point moved in.
    char text2[kMaxPlainText + 2 * kMaxPlainExponent + 8];
    int n = 0;
    if (negative)
        text2[n++] = '-';
    if (e < 0) {
        // There are enough leading zeros that a digit precedes the point. Example: "125" with e =
        // -4 gives zeros = 4 + 1 - 3 = 2, total 5, pointAt 1, and the text "0.0125".
        const int zeros = qMax(0, -e + 1 - count);
        const int total = zeros + count;
        const int pointAt = total + e;
        for (int i = 0; i < total; ++i) {
            if (i == pointAt)
                text2[n++] = '.';
            text2[n++] = i < zeros ? '0' : d[i - zeros];
        }
    } else {
        // With e of zero or more, the digits are copied and then e zeros are appended.
        std::memcpy(text2 + n, d, std::size_t(count));
        n += count;
        for (int i = 0; i < e; ++i)
            text2[n++] = '0';
    }

    // Ostrel::delPrevNulls: the sign apart, leading zeros but the last digit dropped.
    const char *t = text2;
    bool sign = false;
    if (n > 0 && t[0] == '-') {
        sign = true;
        ++t;
        --n;
    }
    // An empty text or a lone minus sign yields "0".
    if (n == 0) {
        result = QStringLiteral("0");
        return true;
    }
    int skip = 0;
    // At least one character is always kept. If stripping leaves a point first, a '0' is written
    // back. Example: "00.5" becomes ".5" and is written as "0.5".
    while (skip < n - 1 && t[skip] == '0')
        ++skip;
    t += skip;
    n -= skip;
    const bool leadingPoint = t[0] == '.';
    result.resize(n + int(sign) + int(leadingPoint));
    QChar *out = result.data();
    if (sign)
        *out++ = QLatin1Char('-');
    if (leadingPoint)
        *out++ = QLatin1Char('0');
    for (int i = 0; i < n; ++i)
        *out++ = QLatin1Char(t[i]);
    return true;
}

QString scaleValueText(QStringView text, int exponent)
{
    QString result;
    // The fast path handles plain numeric texts without building a QString. Anything it refuses
    // takes the general path.
    if (scalePlainText(text, exponent, result))
        return result;
    return scaleAnyText(text.toString(), exponent);
}

bool fillFromRow(const VifRow &row, quint8 code, QStringView valueText, Bytes dib,
                 const wmbus::DevStruct &dev, ValueStruct &value)
{
    // unitMask adds the low code bits to the unit id; the duration rows use this to pick seconds
    // through days. The exponent is the masked code bits plus the row's offset. The rule then
    // fills title, prefix and postfix from the DIB.
    value.edId = quint16(row.edId + (code & row.unitMask));
    value.val = scaleValueText(valueText, (code & row.expMask) + row.expOffset);
    applyRule(row.rule, row.title, dib, dev, value);
    return true;
}

QString hex2(quint8 byte)
{
    return velk::Convert::intToHex(byte, 2, true);
}

void traceUnknownVife(quint8 vife, QString *trace)
{
    // Trace lines are written only when the caller passes a trace string.
    if (trace)
        *trace += Ostrel::tr("   - Неизвестное значение VIFE: ") + hex2(vife) + QLatin1Char('\n');
}

// ---- labels after VIF 0xFD (technical values) --------------------------------------

struct FdLabel
{
    // Masked VIFE code after VIF 0xFD. The label's "%1" takes the raw value text, unscaled.
    quint8 vife;
    const char *label;
};

constexpr FdLabel kFdLabels[] = {
    {0x08, "Access Number (transmission count): %1"},
    {0x09, "Device type: %1"},
    {0x0A, "Manufacturer: %1"},
    {0x0B, "Parameter set identification: %1"},
    {0x0C, "Model/Version: %1"},
    {0x0D, "Hardware version #: %1"},
    {0x0F, "Other software version #: %1"},
    {0x10, "Customer location: %1"},
    {0x11, "Customer: %1"},
    {0x12, "Access Code User: %1"},
    {0x13, "Access Code Operator: %1"},
    {0x14, "Access Code System Operator: %1"},
    {0x15, "Access Code Developer: %1"},
    {0x16, "Password: %1"},
    {0x17, "Error flags (binary) (Device type specific): %1"},
    {0x18, "Error mask: %1"},
    {0x1A, "Digital Output (binary): %1"},
    {0x1B, "Digital Input (binary): %1"},
    {0x1C, "Baud rate [Baud]: %1"},
    {0x1D, "Response delay time [bittimes]: %1"},
    {0x1E, "Retry: %1"},
    {0x1F, "Remote control (device specific): %1"},
    {0x20, "First storage # for cyclic storage: %1"},
    {0x21, "Last storage # for cyclic storage: %1"},
    {0x22, "Size of storage block: %1"},
    {0x28, "Storage interval month(s): %1"},
    {0x29, "Storage interval year(s): %1"},
    {0x2B, "Time point second: %1"},
    {0x30, "Start (date/time) of tariff: %1"},
    {0x38, "Period of tariff months(s): %1"},
    {0x39, "Period of tariff year(s): %1"},
    {0x3A, "Dimensionless/no VIF: %1"},
    {0x60, "Reset counter: %1"},
    {0x61, "Cumulation counter: %1"},
    {0x62, "Control signal: %1"},
    {0x63, "Day of week: %1"},
    {0x64, "Week number: %1"},
    {0x65, "Time point of day change: %1"},
    {0x66, "State of parameter activation: %1"},
    {0x67, "Special supplier information: %1"},
    {0x70, "Date and time of battery change: %1"},
    {0x72, "Day light saving (beginning, ending, deviation): %1"},
    {0x73, "Listening window management: %1"},
    {0x74, "Remaining battery life time (days): %1"},
};

constexpr CodeIndex kFdLabelIndex = [] {
    CodeIndex index{};
    for (quint8 &i : index)
        i = kNoRow;
    // Each code maps to its label row. The codes are unique, so walking backwards matters only if
    // a code were repeated.
    for (int i = int(std::size(kFdLabels)) - 1; i >= 0; --i)
        index[kFdLabels[i].vife] = quint8(i);
    return index;
}();

// A and P select the unit words of getDateIntervalA and getDateIntervalP. Number prints nn as a
// digit.
enum class IntervalUnit : quint8 { A, P, Number };

// Durations: "%1" the unit of nn (the low two bits), "%2" the value.
struct FdDuration
{
    quint8 vife; // with nn masked off
    const char *label;
    IntervalUnit unit;
};

// Rows match on code & 0x7C. The label index is checked first in extendedFD, so code 0x30 shows
// the tariff start label, while 0x31 to 0x33 reach the tariff duration row.
const FdDuration kFdDurations[] = {
    {0x24, "Storage interval %1: %2", IntervalUnit::A},
    {0x2C, "Duration since last readout %1: %2", IntervalUnit::A},
    {0x30, "Duration of tariff %1 min to days: %2", IntervalUnit::Number},
    {0x34, "Period of tariff %1: %2", IntervalUnit::A},
    {0x68, "Duration since last cumulation %1: %2", IntervalUnit::P},
    {0x6C, "Operating time battery %1: %2", IntervalUnit::P},
};

// ---- manufacturer-specific VIFEs after VIF 0xFF -------------------------------------

struct FfRow
{
    quint8 vife;
    quint16 titleId;
    quint16 edId;
    // Copied into the caller's technical flag when the row matches.
    bool technical;
};

const FfRow kFfRows[] = {
    {0x11, 56, 0, true},   // special flags
    {0x17, 27, 41, true},  // signal level, dBm
    {0x18, 38, 17, false}, // period without counting, hours
};

// ---- non-metric units after VIFE 0x3D -----------------------------------------------

struct NonMetricRow
{
    // The first row with (vif & mask) == value wins. Mask 0x78 covers a block of 8 codes and 0x7C
    // a block of 4.
    quint8 mask;
    quint8 value;
    quint16 edId;
};

const NonMetricRow kNonMetricRows[] = {
    {0x78, 0x00, 83}, // energy: kBTU
    {0x78, 0x10, 77}, // volume: US gallons
    {0x78, 0x28, 84}, // power: mBTU/s
    {0x78, 0x40, 78}, // volume flow: US gallons per minute
    {0x7C, 0x58, 31}, // temperatures: Fahrenheit
    {0x7C, 0x5C, 31},
    {0x7C, 0x60, 31},
    {0x7C, 0x74, 31},
};

} // namespace

// ---- the table functions ----------------------------------------------------------------

namespace records {

bool primary(QStringView valueText, Bytes dib, quint8 vif, const wmbus::DevStruct &dev,
             ValueStruct &value, QString *trace)
{
    // The extension bit is dropped before lookup. An unknown VIF is traced and returns false with
    // the value untouched.
    const quint8 code = vif & 0x7F;
    const VifRow *row = findVifRow(kPrimaryRows, kPrimaryIndex, code, dev);
    if (!row) {
        if (trace)
            *trace += Ostrel::tr("   - Неизвестное значение VIF: ") + hex2(vif) + QLatin1Char('\n');
        return false;
    }
    fillFromRow(*row, code, valueText, dib, dev, value);

    // Runs after fillFromRow, so it works on the scaled text and unit set there.
    if (row->rule == Rule::Pressure && WMBus::itsTeploRes(dev.devType))
        Ostrel::calcValueToEdId(33, value); // heat meters report pressure in kgf/cm2
    if (WMBus::itsElectroRes(dev.devType) && lrmOrQzv(dev) && value.edId == 2
        && (value.titleId == 1 || value.titleId == 2)) {
        // These meters send more decimals than they measure: cut, never round.
        const int point = value.val.indexOf(QLatin1Char('.'));
        // Example: "123.45678" has five decimals, so it is cut to "123.45".
        if (point >= 0 && value.val.size() - point - 1 > 2)
            value.val.truncate(point + 3);
    }
    return true;
}

bool extendedFB(QStringView valueText, Bytes dib, quint8 vife, const wmbus::DevStruct &dev,
                ValueStruct &value, bool &technical, QString *trace)
{
    // Cleared first, because every row of this table is a reading.
    technical = false;
    const quint8 code = vife & 0x7F;
    const VifRow *row = findVifRow(kExtendedFBRows, kExtendedFBIndex, code, dev);
    if (!row) {
        traceUnknownVife(vife, trace);
        return false;
    }
    return fillFromRow(*row, code, valueText, dib, dev, value);
}

bool extendedFD(QStringView valueText, Bytes dib, quint8 vife, const wmbus::DevStruct &dev,
                ValueStruct &value, bool &technical, QString *trace)
{
    const quint8 code = vife & 0x7F;
    // Voltage and current ranges are readings. Every other code after 0xFD is technical text with
    // title, unit and numbers cleared.
    if (const VifRow *row = findVifRow(kExtendedFDRows, kExtendedFDIndex, code, dev)) {
        technical = false;
        return fillFromRow(*row, code, valueText, dib, dev, value);
    }

    // The cleared fields keep earlier content of value out of the technical line.
    technical = true;
    value.edId = 0;
    value.titleId = 0;
    value.prefixNum = 0;
    value.postfixNum = 0;

    if (kFdLabelIndex[code] != kNoRow) {
        value.val = Ostrel::tr(kFdLabels[kFdLabelIndex[code]].label).arg(valueText);
        return true;
    }
    if (code == 0x0E) { // firmware version: 123 is 1.23
        QString text = valueText.toString();
        // Padded to three digits before the point goes in front of the last two: "5" becomes
        // "005", then "0.05".
        while (text.size() < 3)
            text.prepend(QLatin1Char('0'));
        text.insert(text.size() - 2, QLatin1Char('.'));
        value.titleId = 49;
        value.val = text;
        return true;
    }
    if (code == 0x75) { // number of meter stops
        value.titleId = 55;
        value.val = valueText.toString();
        return true;
    }
    // The low two bits pick the unit word. Example: code 0x26 matches the storage interval row
    // (0x24) with nn = 2, which gives getDateIntervalA(2).
    const quint8 nn = code & 0x03;
    for (const FdDuration &d : kFdDurations) {
        if (d.vife != (code & 0x7C))
            continue;
        QString unit;
        switch (d.unit) {
        case IntervalUnit::A: unit = Ostrel::getDateIntervalA(nn); break;
        case IntervalUnit::P: unit = Ostrel::getDateIntervalP(nn); break;
        case IntervalUnit::Number: unit = QString::number(nn); break;
        }
        value.val = Ostrel::tr(d.label).arg(unit, valueText);
        return true;
    }

    // An unknown code is not technical, but the fields cleared above stay cleared.
    technical = false;
    traceUnknownVife(vife, trace);
    return false;
}

bool extendedFF(QStringView valueText, quint8 vife, ValueStruct &value, bool &technical, QString *trace)
{
    technical = false;
    const quint8 code = vife & 0x7F;
    // Only an exact code match counts. It overwrites all fields of value.
    for (const FfRow &row : kFfRows) {
        if (row.vife == code) {
            value.titleId = row.titleId;
            value.edId = row.edId;
            value.val = valueText.toString();
            value.prefixNum = 0;
            value.postfixNum = 0;
            technical = row.technical;
            return true;
        }
    }
    traceUnknownVife(vife, trace);
    return false;
}

void channelNumber(Bytes dib, ValueStruct &value)
{
    // A default DevStruct is enough here, since the channel rule has only a Dev::Any row.
    applyRule(Rule::Channel, 0, dib, wmbus::DevStruct(), value);
}

} // namespace records

bool Ostrel::wmbus_pokazan(const QString &valueText, const QByteArray &dib, quint8 vif,
                           const wmbus::DevStruct &dev, ValueStruct &value, QString &trace)
{
    // Bytes::of wraps the DIB for the table functions, and the trace is passed on as a pointer.
    return records::primary(valueText, Bytes::of(dib), vif, dev, value, &trace);
}

bool Ostrel::wmbus_pokazan_Extended_FB(const QString &valueText, const QByteArray &dib,
                                       quint8 vife, const wmbus::DevStruct &dev,
                                       ValueStruct &value, bool &technical, QString &trace)
{
    return records::extendedFB(valueText, Bytes::of(dib), vife, dev, value, technical, &trace);
}

bool Ostrel::wmbus_pokazan_Extended_FD(const QString &valueText, const QByteArray &dib,
                                       quint8 vife, const wmbus::DevStruct &dev,
                                       ValueStruct &value, bool &technical, QString &trace)
{
    return records::extendedFD(valueText, Bytes::of(dib), vife, dev, value, technical, &trace);
}

bool Ostrel::wmbus_pokazan_Extended_FF(const QString &valueText, const QByteArray &dib,
                                       quint8 vife, const wmbus::DevStruct &dev,
                                       ValueStruct &value, bool &technical, QString &trace)
{
    // The manufacturer-specific rows do not depend on the DIB or the device.
    Q_UNUSED(dib)
    Q_UNUSED(dev)
    return records::extendedFF(valueText, vife, value, technical, &trace);
}

bool Ostrel::wmbus_pokazan_Extended_Combinable(quint8 vife, ValueStruct &value)
{
    const quint8 code = vife & 0x7F;
    // Only codes 0x70 to 0x77 are correction factors. Any other code returns false and leaves the
    // value unchanged.
    if (code < 0x70 || code > 0x77)
        return false;
    // This rescales text that is already scaled. Example: code 0x73 turns "1234" into "1.234".
    value.val = scaleValueText(value.val, (code & 0x07) - 6); // correction factor 10^(nnn-6)
    return true;
}

bool Ostrel::wmbus_pokazan_NonMetric(quint8 vif, ValueStruct &value)
{
    for (const NonMetricRow &row : kNonMetricRows) {
        // Only the unit id is replaced; the value text and title stay as they are.
        if ((vif & row.mask) == row.value) {
            value.edId = row.edId;
            return true;
        }
    }
    return false;
}

void Ostrel::getChannelNumRec(const QByteArray &dib, ValueStruct &value)
{
    records::channelNumber(Bytes::of(dib), value);
}

QString Ostrel::getDateIntervalA(quint8 nn)
{
    static const char *const units[] = {"second(s)", "minute(s)", "hour(s)", "day(s)"};
    // An nn above 3 gives an empty string.
    return nn < std::size(units) ? tr(units[nn]) : QString();
}

QString Ostrel::getDateIntervalP(quint8 nn)
{
    static const char *const units[] = {"hour(s)", "day(s)", "month(s)", "year(s)"};
    // The same nn scale as getDateIntervalA, shifted to hours through years.
    return nn < std::size(units) ? tr(units[nn]) : QString();
}

} // namespace ostrel

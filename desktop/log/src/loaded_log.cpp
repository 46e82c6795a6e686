/*
 * Holds a loaded temperature and humidity log as shared, copy-on-write columns of stamps and six
 * series, and derives from them the axis range, statistics, unit texts and plot coordinates. A
 * load runs through a reader into a Loader sink. beginLoad decodes the header and sizes the
 * columns, decodeRecords fills them in place and keeps only strictly increasing stamps, and
 * endLoad trims them and computes the axis range, the whole-log view and the statistics. Real-time
 * samples take another path: appendSample pushes one record and updates range, axis and statistics
 * incrementally.
 */
#include "sorvane/loaded_log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "protocol/payloads.h"
#include "protocol/text.h"
#include "sorvane/bilingual.h"

namespace sorvane {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

int idx(Series s) {
    return static_cast<int>(s);
}

/// Whether the record format carries a channel (formats outside 1..6 carry none).
bool formatCarries(int format, Series s) {
    // Each format from 1 to 6 carries the channels up to its own number, at most four. Dew-point
    // series are never carried, only derived.
    switch (s) {
        case Series::CH1:
            return format >= 1 && format <= 6;
        case Series::CH2:
            return format >= 2 && format <= 6;
        case Series::CH3:
            return format >= 3 && format <= 6;
        case Series::CH4:
            return format >= 4 && format <= 6;
        default:
            return false;
    }
}

// Types 1 and 4 derive DP1 from CH1 and CH2; type 4 also derives DP2 from CH3 and CH4.
bool typeHasDewPoint(int loggerType, Series s) {
    if (s == Series::DP1)
        return loggerType == 1 || loggerType == 4;
    if (s == Series::DP2)
        return loggerType == 4;
    return false;
}

/// Series that widen the temperature axis beside CH1.
bool onTemperatureAxis(int loggerType, Series s) {
    // The remaining series are either humidity, which normalise scales from percent, or not
    // plotted for the type.
    switch (s) {
        case Series::CH1:
            return true;
        case Series::CH2:
            return loggerType == 3 || loggerType == 5;
        case Series::CH3:
            return loggerType == 4 || loggerType == 5;
        case Series::CH4:
            return loggerType == 5;
        case Series::DP1:
            return loggerType == 1;
        case Series::DP2:
            return loggerType == 4;
    }
    return false;
}

std::string intText(long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

/// Dew points of one log by table: the humidity's logarithm and the temperature's term for
/// the usual tenths are computed once per load by the very expressions of DewPoint, so every
/// result is the same float DewPoint gives; other values take DewPoint itself.
class DewPointTable {
public:
    // Both tables use the same float-to-double steps and the same order of additions as DewPoint,
    // so a table hit returns exactly the float DewPoint would. Temperatures run from −100.0 to
    // 200.0 in the log's unit, and humidity from 0 to 100.0.
    explicit DewPointTable(bool fahrenheit) : fahrenheit_(fahrenheit) {
        for (int t = kTMin; t <= kTMax; ++t) {
            double x = static_cast<double>(static_cast<float>(t) / 10.0f);
            if (fahrenheit)
                x = (x - 32) * 5 / 9;
            term_[t - kTMin] = 7.5 * x / (237.3 + x) + 0.66077;
        }
        for (int h = 0; h <= kHMax; ++h)
            log_[h] = std::log10(static_cast<double>(static_cast<float>(h) / 10.0f));
    }

    float operator()(std::int32_t tTenths, std::int32_t hTenths) const {
        // Values outside the tables fall back to DewPoint itself.
        if (tTenths < kTMin || tTenths > kTMax || hTenths < 0 || hTenths > kHMax)
            return DewPoint(static_cast<float>(tTenths) / 10.0f,
                            static_cast<float>(hTenths) / 10.0f, fahrenheit_);
        const double a = term_[tTenths - kTMin] + log_[hTenths] - 2;
        double dp = (0.66077 - a) * 237.3 / (a - 8.16077);
        if (fahrenheit_)
            dp = dp * 9 / 5 + 32;
        return static_cast<float>(dp);
    }

private:
    static constexpr int kTMin = -1000, kTMax = 2000, kHMax = 1000;
    bool fahrenheit_;
    std::array<double, kTMax - kTMin + 1> term_;
    std::array<double, kHMax + 1> log_;
};

/// Sum in double over four chains, so additions overlap.
double columnSum(std::span<const float> v) {
    // The result can differ from a strict left-to-right sum in the last bits.
    double sums[4] = {0, 0, 0, 0};
    std::size_t k = 0;
    for (; k + 4 <= v.size(); k += 4)
        for (std::size_t j = 0; j < 4; ++j)
            sums[j] += v[k + j];
    for (; k < v.size(); ++k)
        sums[0] += v[k];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

template <class Decode>
std::size_t decodeLoop(std::span<const std::uint8_t> records, std::size_t size, std::uint32_t& last,
                       std::size_t at, std::uint32_t* stamps, float* const* cols,
                       const DewPointTable* dew, bool dp2, Decode decode) {
    // Writes accepted records at index `at` onward, into columns that reserveFor has already
    // sized, and returns the next free index. `last` carries across calls, so a record in a later
    // chunk must still exceed every stamp before it. Null columns are skipped. decode fills v in
    // tenths, so 235 becomes 23.5.
    for (std::size_t off = 0; off + size <= records.size(); off += size) {
        const std::uint8_t* r = records.data() + off;
        const std::uint32_t stamp = protocol::readU32(r);
        // Only strictly increasing stamps are kept: a logger whose clock was set back, a
        // repeated package or a zero stamp would otherwise fold the time axis.
        if (stamp <= last)
            continue;
        last = stamp;
        std::int32_t v[4] = {0, 0, 0, 0};
        decode(r, v);
        stamps[at] = stamp;
        for (int c = 0; c < 4; ++c)
            if (cols[c] != nullptr)
                cols[c][at] = static_cast<float>(v[c]) / 10.0f;
        if (dew != nullptr) {
            // DP1 comes from the first pair, v[0] and v[1]; DP2 comes from the second pair.
            cols[4][at] = (*dew)(v[0], v[1]);
            if (dp2)
                cols[5][at] = (*dew)(v[2], v[3]);
        }
        ++at;
    }
    return at;
}

// The read is signed, so a stored 0xFFF6 gives −10 tenths, that is −1.0.
std::int32_t i16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(protocol::readU16(p));
}
std::int32_t i32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(protocol::readU32(p));
}

}  // namespace

// ---- free helpers ----------------------------------------------------------------------------

bool finiteRange(std::span<const float> v, float& lo, float& hi) {
    // Returns false when v holds no finite value, which includes an empty span.
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr std::size_t kLanes = 8;
    float los[kLanes], his[kLanes];
    std::fill_n(los, kLanes, inf);
    std::fill_n(his, kLanes, -inf);
    std::size_t k = 0;
    // Independent lanes and comparisons that keep the old value for NaN (a minimum and maximum
    // instruction each) let the compiler use vector registers.
    for (; k + kLanes <= v.size(); k += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
            los[j] = v[k + j] < los[j] ? v[k + j] : los[j];
            his[j] = v[k + j] > his[j] ? v[k + j] : his[j];
        }
    for (; k < v.size(); ++k) {
        los[0] = v[k] < los[0] ? v[k] : los[0];
        his[0] = v[k] > his[0] ? v[k] : his[0];
    }
    // NaN never replaces a lane value, so lo or hi is non-finite only with an infinity, an empty
    // span, or a span of nothing but NaN.
    lo = *std::min_element(los, los + kLanes);
    hi = *std::max_element(his, his + kLanes);
    if (std::isfinite(lo) && std::isfinite(hi))
        return true;
    // An infinite value somewhere (or none at all): the careful walk.
    bool any = false;
    for (float x : v) {
        if (!std::isfinite(x))
            continue;
        lo = any ? std::min(lo, x) : x;
        hi = any ? std::max(hi, x) : x;
        any = true;
    }
    return any;
}

std::string dateText(std::uint32_t stamp) {
    const auto t = protocol::unpackTime(stamp);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d", t.year, t.month, t.day);
    return buf;
}

std::string timeText(std::uint32_t stamp) {
    const auto t = protocol::unpackTime(stamp);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return buf;
}

std::string formatFixed(double value, int decimals) {
    if (!std::isfinite(value))
        return {};
    char buf[64];
    // A value too long for the buffer, such as 1e70, gives empty text just as a non-finite one
    // does.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc())
        return {};
    return std::string(buf, r.ptr);
}

float DewPoint(float temperature, float humidity, bool fahrenheit) {
    // Fahrenheit input is converted to Celsius for the formula and the result converted back.
    // Humidity 0 takes log10 of 0 and so gives a non-finite result.
    double t = temperature;
    if (fahrenheit)
        t = (t - 32) * 5 / 9;
    const double a =
        7.5 * t / (237.3 + t) + 0.66077 + std::log10(static_cast<double>(humidity)) - 2;
    double dp = (0.66077 - a) * 237.3 / (a - 8.16077);
    if (fahrenheit)
        dp = dp * 9 / 5 + 32;
    return static_cast<float>(dp);
}

// Decides what is displayed, which differs from formatCarries: CH2 is hidden only for format 1,
// and CH3 and CH4 show for types 4 and 5 whatever the format.
bool seriesShown(int loggerType, int recordFormat, Series s) {
    switch (s) {
        case Series::CH1:
            return true;
        case Series::CH2:
            return recordFormat != 1;
        case Series::CH3:
        case Series::CH4:
            return loggerType == 4 || loggerType == 5;
        case Series::DP1:
            return loggerType == 1 || loggerType == 4;
        case Series::DP2:
            return loggerType == 4;
    }
    return false;
}

bool isHumiditySeries(int loggerType, Series s) {
    if (s == Series::CH2)
        return loggerType == 1 || loggerType == 4;
    if (s == Series::CH4)
        return loggerType == 4;
    return false;
}

std::string captionText(const LoadedLog& log) {
    return log.loggerName + "/" + log.fileName;
}

std::string noDataMessage(int language) {
    return Bilingual{"No temperature and humidity, or data anomalies!",
                     "文件中没有温湿度数据，或数据异常!"}
        .text(language);
}

// ---- LoadedLog: samples ----------------------------------------------------------------------

const LoadedLog::Columns& LoadedLog::emptyColumns() {
    static const Columns empty;
    return empty;
}

LoadedLog::Columns& LoadedLog::writable() {
    // Copy-on-write: the first write creates the columns, and columns that another holder also
    // uses are copied before this log changes them.
    if (!columns_)
        columns_ = std::make_shared<Columns>();
    else if (columns_.use_count() > 1)
        columns_ = std::make_shared<Columns>(*columns_);
    return *columns_;
}

singleData LoadedLog::sample(std::size_t i) const {
    // Requires i < sampleCount. A series with no column reads as 0.
    singleData d;
    d.stamp = cols().stamps[i];
    for (int s = 0; s < kSeriesCount; ++s)
        d.values[s] = cols().values[s].empty() ? 0.0f : cols().values[s][i];
    return d;
}

void LoadedLog::clearSamplesOnly() {
    // A log shared with an export keeps its samples there; this one starts on new columns.
    if (columns_.use_count() == 1) {
        columns_->stamps.clear();
        for (auto& v : columns_->values)
            v.clear();
    } else {
        columns_ = std::make_shared<Columns>();
    }
    // Whatever was stored before, the cleared log counts as increasing and has no view, zoom
    // source or selection.
    increasing_ = true;
    view_ = {};
    zoomSource_ = {};
    selectedSample.reset();
    previousSelected.reset();
}

void LoadedLog::clearSamples() {
    clearSamplesOnly();
}

void LoadedLog::reserveFor(std::size_t n, int format) {
    Columns& c = writable();
    // loaded_ counts the records decodeRecords keeps. Columns are sized to the full record count
    // up front so decodeLoop can write by index.
    loaded_ = 0;
    c.stamps.resize(n);
    for (int s = 0; s < kSeriesCount; ++s) {
        const auto series = static_cast<Series>(s);
        // Dew-point columns depend on loggerType, which beginLoad sets before calling here.
        if (formatCarries(format, series) || typeHasDewPoint(loggerType, series))
            c.values[s].resize(n);
    }
}

void LoadedLog::pushDecoded(const protocol::SampleRecord& r, int format) {
    Columns& c = writable();
    const std::size_t n = c.stamps.size();
    // A stamp that is not above the last one turns off the binary search in lastIndexOfStamp for
    // this log.
    if (n > 0 && r.stamp <= c.stamps.back())
        increasing_ = false;
    std::array<float, kSeriesCount> v{};
    for (int c = 0; c < 4; ++c)
        v[c] = static_cast<float>(r.values[c]) / 10.0f;
    if (loggerType == 1 || loggerType == 4)
        v[idx(Series::DP1)] = DewPoint(v[0], v[1], isFahrenheit);
    if (loggerType == 4)
        v[idx(Series::DP2)] = DewPoint(v[2], v[3], isFahrenheit);
    c.stamps.push_back(r.stamp);
    // A series is stored once a sample carries it; until then it reads as 0.
    for (int s = 0; s < kSeriesCount; ++s) {
        const auto series = static_cast<Series>(s);
        auto& col = c.values[s];
        if (col.empty() && !formatCarries(format, series) && !typeHasDewPoint(loggerType, series))
            continue;
        // Pads a column that starts late with zeros up to n, so each stored column stays as long
        // as stamps. For example, a channel first carried by the sixth sample gets five zeros and
        // then its value.
        if (col.size() < n)
            col.resize(n, 0.0f);
        col.push_back(v[s]);
    }
}

void LoadedLog::decodeRecords(std::span<const std::uint8_t> records, std::size_t recordSize,
                              std::uint32_t& last) {
    Columns& columns = writable();
    float* cols[kSeriesCount];
    // Only columns that reserveFor sized are written.
    for (int c = 0; c < kSeriesCount; ++c)
        cols[c] = columns.values[c].empty() ? nullptr : columns.values[c].data();
    std::optional<DewPointTable> table;
    // Index 4 is DP1, which exists only for types that derive it; the table is built once per
    // call.
    if (cols[4] != nullptr)
        table.emplace(isFahrenheit);
    const DewPointTable* dew = table ? &*table : nullptr;
    const bool dp2 = cols[5] != nullptr;
    auto run = [&](auto decode) {
        loaded_ = decodeLoop(records, recordSize, last, loaded_, columns.stamps.data(), cols, dew,
                             dp2, decode);
    };
    using R = const std::uint8_t*;
    switch (recordFormat) {
        case 1:
            run([](R r, std::int32_t* v) { v[0] = i16(r + 4); });
            break;
        case 2:
            run([](R r, std::int32_t* v) { v[0] = i16(r + 4), v[1] = i16(r + 6); });
            break;
        case 3:
            run([](R r, std::int32_t* v) {
                v[0] = i32(r + 4), v[1] = i32(r + 8), v[2] = i32(r + 12);
            });
            break;
        case 4:
            run([](R r, std::int32_t* v) {
                v[0] = i16(r + 4), v[1] = i16(r + 6), v[2] = i32(r + 8), v[3] = i32(r + 12);
            });
            break;
        // Formats 5 and 6 share one layout: four 16-bit values after the stamp.
        case 5:
        case 6:
            run([](R r, std::int32_t* v) {
                v[0] = i16(r + 4), v[1] = i16(r + 6), v[2] = i16(r + 8), v[3] = i16(r + 10);
            });
            break;
        // Other formats decode nothing, so each increasing stamp is kept and its values are built
        // from zeros.
        default:
            run([](R, std::int32_t*) {});
            break;
    }
}

std::optional<std::size_t> LoadedLog::lastIndexOfStamp(std::uint32_t stamp) const {
    // While stamps are strictly increasing, a binary search finds the only match; otherwise the
    // scan from the end returns the last match.
    if (increasing_) {
        const auto it = std::lower_bound(cols().stamps.begin(), cols().stamps.end(), stamp);
        if (it == cols().stamps.end() || *it != stamp)
            return std::nullopt;
        return static_cast<std::size_t>(it - cols().stamps.begin());
    }
    for (std::size_t i = cols().stamps.size(); i-- > 0;)
        if (cols().stamps[i] == stamp)
            return i;
    return std::nullopt;
}

// ---- LoadedLog: loading ----------------------------------------------------------------------

// Feeds the reader's parts into the log being loaded.
struct LoadedLog::Loader final : LlsSink {
    Loader(LoadedLog& log, int language, OpenOutcome& out)
        : log(log), language(language), out(out) {}
    // Both readers call header before records, so the columns are sized before decodeRecords
    // writes into them.
    void header(std::span<const std::uint8_t> head, std::uint64_t fileSize) override {
        log.beginLoad(head, fileSize, language, out);
    }
    void records(std::span<const std::uint8_t> records) override {
        log.decodeRecords(records, protocol::recordSize(log.recordFormat), last);
    }
    LoadedLog& log;
    int language;
    OpenOutcome& out;
    // `last` starts at 0, so a record stamped 0 is always dropped.
    std::uint32_t last = 0;
};

void LoadedLog::beginLoad(std::span<const std::uint8_t> head, std::uint64_t fileSize, int language,
                          OpenOutcome& out) {
    // Each new header starts from empty columns, no view and no selection.
    clearSamplesOnly();
    const LlsHeaderByte header = decodeHeaderByte(head[0]);
    loggerType = header.loggerType;
    recordFormat = header.recordFormat;
    isFahrenheit = header.isFahrenheit;
    out.recordCount = llsRecordCount(fileSize, recordFormat);
    out.trace.push_back("n:" + intText(static_cast<long long>(out.recordCount)));
    out.columnTitles = SetUnitTexts(language);
    loggerName = decodeNameField(head.subspan(1));
    if (loggerName.empty())
        loggerName = "null";
    // Needs loggerType, set above, to decide which dew-point columns to size.
    reserveFor(out.recordCount, recordFormat);
}

void LoadedLog::endLoad(OpenOutcome& out) {
    Columns& c = writable();
    out.acceptedCount = loaded_;
    // Cuts the columns down to the records actually kept. Memory is released only when some
    // records were dropped.
    c.stamps.resize(loaded_);
    for (auto& v : c.values)
        if (!v.empty())
            v.resize(loaded_);
    if (out.acceptedCount < out.recordCount) {
        c.stamps.shrink_to_fit();
        for (auto& v : c.values)
            v.shrink_to_fit();
    }
    out.trace.push_back("m:" + intText(static_cast<long long>(out.acceptedCount)));
    // The axis range comes before points and statistics; the trace entries mark each step.
    ComputeAxisRange();
    out.trace.push_back("计算温度上下限结束");
    ComputePoints();
    out.trace.push_back("计算曲线绘图坐标结束");
    ComputeStatistics();
    out.trace.push_back("OpenFile 结束");
    // A readable file whose records were all rejected ends as NoData.
    out.status = out.acceptedCount > 0 ? OpenStatus::Loaded : OpenStatus::NoData;
}

OpenOutcome LoadedLog::finishLoad(const LlsReadResult& read, OpenOutcome& out) {
    // Only Read runs endLoad; the other statuses just record the status and, for CannotOpen, the
    // error text.
    switch (read.status) {
        case LlsReadStatus::Read:
            endLoad(out);
            break;
        case LlsReadStatus::TooShort:
            out.status = OpenStatus::TooShort;
            break;
        case LlsReadStatus::CannotOpen:
            out.status = OpenStatus::CannotOpen;
            out.error = read.error;
            break;
        case LlsReadStatus::TooLarge:
            out.status = OpenStatus::TooLarge;
            break;
    }
    return out;
}

OpenOutcome LoadedLog::loadBytes(std::span<const std::uint8_t> file, int language) {
    OpenOutcome out;
    out.trace.push_back("OpenFile开始");
    Loader loader(*this, language, out);
    // loadBytes and OpenFile differ only in the reader they use.
    return finishLoad(readLlsBytes(file, loader), out);
}

OpenOutcome LoadedLog::OpenFile(const std::string& path, int language) {
    OpenOutcome out;
    out.trace.push_back("OpenFile开始");
    Loader loader(*this, language, out);
    return finishLoad(readLlsFile(path, loader), out);
}

// ---- LoadedLog: derived values ---------------------------------------------------------------

void LoadedLog::widenRange(std::size_t i) {
    for (int s = 0; s < kSeriesCount; ++s) {
        const auto series = static_cast<Series>(s);
        if (!onTemperatureAxis(loggerType, series))
            continue;
        const float v = value(i, series);
        if (!std::isfinite(v))
            continue;
        rangeHi_ = std::max(rangeHi_, v);
        rangeLo_ = std::min(rangeLo_, v);
    }
}

void LoadedLog::axisFromRange() {
    // A finite value can still be far beyond int (a dew point of 1.4e12 from 153.96 C at
    // 100.37 %RH); the range is bounded first, with room for the margins added below and for
    // axisMax - axisMin, so the conversion and the arithmetic stay defined and the axis upright.
    constexpr float kAxisLimit = 100'000'000.0f;
    // Clamping to ±1e8 keeps the int conversion defined; the conversion truncates toward zero.
    int hi = static_cast<int>(std::clamp(rangeHi_, -kAxisLimit, kAxisLimit));
    int lo = static_cast<int>(std::clamp(rangeLo_, -kAxisLimit, kAxisLimit));
    // Each bound moves to the next multiple of 10 beyond it and then 10 further. For example, a
    // range of 18.4 to 31.2 truncates to 18 and 31, and the axis becomes 0 to 50. Because hi ≥ lo,
    // axisMax − axisMin is always at least 20, so normalise never divides by 0.
    for (int i = 0; i < 10; ++i) {
        if ((hi + i) % 10 == 0)
            hi = hi + i + 10;
        if ((lo - i) % 10 == 0)
            lo = lo - i - 10;
    }
    axisMax = hi;
    axisMin = lo;
}

void LoadedLog::ComputeAxisRange() {
    if (cols().stamps.empty())
        return;
    // The range is seeded from CH1's first value.
    rangeHi_ = rangeLo_ = value(0, Series::CH1);
    for (int s = 0; s < kSeriesCount; ++s) {
        const auto series = static_cast<Series>(s);
        if (!onTemperatureAxis(loggerType, series))
            continue;
        // A temperature-axis series with no column pulls the range to include 0; one with no
        // finite value is left out.
        float lo = 0, hi = 0;  // a series stored nowhere is 0 throughout
        if (!cols().values[s].empty() && !finiteRange(cols().values[s], lo, hi))
            continue;
        rangeHi_ = std::max(rangeHi_, hi);
        rangeLo_ = std::min(rangeLo_, lo);
    }
    axisFromRange();
}

void LoadedLog::ComputePoints() {
    // Shows every sample; zooming later narrows this through setView.
    view_ = PlotView{0, cols().stamps.size()};
}

void LoadedLog::addToStats(std::size_t i) {
    for (int s = 0; s < kSeriesCount; ++s) {
        const float v = value(i, static_cast<Series>(s));
        if (!std::isfinite(v))
            continue;
        // The first finite value of a series seeds both its max and min.
        if (finiteCount_[s] == 0) {
            max_[s] = min_[s] = v;
        } else {
            max_[s] = std::max(max_[s], v);
            min_[s] = std::min(min_[s], v);
        }
        sum_[s] += v;
        ++finiteCount_[s];
    }
}

void LoadedLog::statsFromSums() {
    for (int s = 0; s < kSeriesCount; ++s) {
        if (finiteCount_[s] == 0) {
            // A series with no finite value gets NaN for max, min and mean.
            stats[s] = SeriesStats{kNaN, kNaN, kNaN};
            continue;
        }
        stats[s] = SeriesStats{max_[s], min_[s],
                               static_cast<float>(sum_[s] / static_cast<double>(finiteCount_[s]))};
    }
}

void LoadedLog::ComputeStatistics() {
    if (cols().stamps.empty())
        return;
    // Sums and counts start over here; appendSample's incremental path adds to them later.
    sum_.fill(0);
    finiteCount_.fill(0);
    for (int s = 0; s < kSeriesCount; ++s) {
        const auto& col = cols().values[s];
        if (col.empty()) {
            // A series stored nowhere is 0 in every sample.
            max_[s] = min_[s] = 0;
            // The series counts as stamps.size() zeros, so its mean is 0.
            finiteCount_[s] = cols().stamps.size();
            continue;
        }
        float mn = 0, mx = 0;
        if (!finiteRange(col, mn, mx)) {
            sum_[s] = 0;
            finiteCount_[s] = 0;
            continue;
        }
        // Max and min come from finiteRange; statsFromSums later divides sum_ by finiteCount_ to
        // get the mean.
        double sum = columnSum(col);
        std::size_t count = col.size();
        if (!std::isfinite(sum)) {
            // Some values are not finite (a dew point at 0 %RH): sum the others.
            sum = 0;
            count = 0;
            for (float v : col) {
                if (std::isfinite(v)) {
                    sum += v;
                    ++count;
                }
            }
        }
        sum_[s] = sum;
        finiteCount_[s] = count;
        max_[s] = mx;
        min_[s] = mn;
    }
    statsFromSums();
}

std::array<std::string, 2> LoadedLog::SetUnitTexts(int language) {
    // Fahrenheit logs show F in either language; an unknown language leaves the Celsius text
    // empty.
    std::string temperature = knownLanguage(language) ? Bilingual{"C", "℃"}.text(language) : "";
    if (isFahrenheit)
        temperature = "F";
    const std::string humidity = "%RH";
    auto set = [&](std::initializer_list<Series> list, const std::string& text) {
        for (Series s : list)
            unitTexts[idx(s)] = text;
    };
    switch (loggerType) {
        case 1:
            set({Series::CH1, Series::DP1}, temperature);
            set({Series::CH2}, humidity);
            break;
        case 2:
            set({Series::CH1}, temperature);
            break;
        case 3:
            set({Series::CH1, Series::CH2, Series::DP1}, temperature);
            break;
        case 4:
            set({Series::CH1, Series::CH3, Series::DP1, Series::DP2}, temperature);
            set({Series::CH2, Series::CH4}, humidity);
            break;
        case 5:
            set({Series::CH1, Series::CH2, Series::CH3, Series::CH4, Series::DP1}, temperature);
            break;
        default:
            break;
    }
    // Returns the CH1 and CH2 unit texts, each after a space, as the column titles.
    return {" " + unitTexts[idx(Series::CH1)], " " + unitTexts[idx(Series::CH2)]};
}

// ---- LoadedLog: points -----------------------------------------------------------------------

void LoadedLog::setView(PlotView v) {
    const std::size_t n = cols().stamps.size();
    // Clamps the view into the samples: with 100 samples, {95, 20} becomes {95, 5}.
    v.first = std::min(v.first, n);
    v.count = std::min(v.count, n - v.first);
    // The view replaced here becomes the zoom source.
    zoomSource_ = view_;
    view_ = v;
}

float LoadedLog::pointX(std::size_t j) const {
    // Point j sits at (j + 1) / count, so with a count of 4 the points fall at 0.25, 0.5, 0.75 and
    // 1.
    return static_cast<float>(static_cast<double>(j + 1) / static_cast<double>(view_.count));
}

float LoadedLog::normalise(float v, Series s) const {
    // Maps the axis range onto 0..1; with an axis of 0 to 50, the value 18.4 gives 0.368.
    const auto norm = [&](float x) {
        const float span = static_cast<float>(axisMax - axisMin);
        return (x - static_cast<float>(axisMin)) / span;
    };
    switch (s) {
        case Series::CH1:
            return norm(v);
        case Series::CH2:
            // Humidity series are scaled from percent, so 50 %RH gives 0.5. Series the type does
            // not plot give 0.
            if (loggerType == 1 || loggerType == 4)
                return v / 100.0f;
            return (loggerType == 3 || loggerType == 5) ? norm(v) : 0.0f;
        case Series::CH3:
            return (loggerType == 4 || loggerType == 5) ? norm(v) : 0.0f;
        case Series::CH4:
            if (loggerType == 4)
                return v / 100.0f;
            return loggerType == 5 ? norm(v) : 0.0f;
        case Series::DP1:
            if (loggerType != 1 && loggerType != 4)
                return 0.0f;
            // A non-finite dew point becomes NaN rather than an infinite coordinate.
            return std::isfinite(v) ? norm(v) : kNaN;
        case Series::DP2:
            if (loggerType != 4)
                return 0.0f;
            return std::isfinite(v) ? norm(v) : kNaN;
    }
    return 0.0f;
}

float LoadedLog::pointY(std::size_t j, Series s) const {
    return normalise(value(view_.first + j, s), s);
}

// ---- LoadedLog: real time --------------------------------------------------------------------

AppendResult LoadedLog::appendSample(std::span<const std::uint8_t> record, int format) {
    // A record shorter than its format's size is ignored and returns a default result.
    if (record.size() < static_cast<std::size_t>(protocol::recordSize(format)))
        return {};
    // Only the low four bits of format are kept as the record format, as in the header byte.
    recordFormat = format & 15;
    return appendSample(protocol::decodeSampleRecord(record, format));
}

AppendResult LoadedLog::appendSample(const protocol::SampleRecord& record) {
    const bool first = cols().stamps.empty();
    pushDecoded(record, recordFormat);
    const std::size_t i = cols().stamps.size() - 1;
    const int oldMax = axisMax, oldMin = axisMin;
    // The first sample restarts the range, sums and counts; addToStats then seeds max and min from
    // it.
    if (first) {
        rangeHi_ = rangeLo_ = value(i, Series::CH1);
        sum_.fill(0);
        finiteCount_.fill(0);
    }
    widenRange(i);
    axisFromRange();
    addToStats(i);
    statsFromSums();
    // Each appended sample resets the view to the whole log.
    view_ = PlotView{0, cols().stamps.size()};
    // The flag is true when this was the first sample or either axis bound changed.
    return AppendResult{first || axisMax != oldMax || axisMin != oldMin};
}

}  // namespace sorvane

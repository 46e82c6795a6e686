#pragma once
// The log being shown: a `.lls` file or the samples of a real-time run, with what is derived
// from its samples: the axis range, the plot's view and the statistics. No Qt here: the
// widgets, the exports and the fuzz target all link the same code.
//
// Samples are held column-wise (stamp and six values per sample), shared between copies of a
// log and copied only when a shared log changes; date and time texts are formatted when asked
// for. The plotted points are a window (first, count) over the samples and
// their y values are computed when drawn, so a zoom copies nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/samples.h"
#include "sorvane/lls_reader.h"

namespace sorvane {

namespace detail {
/// Leaves elements made by resize uninitialised, so a column sized for a whole file is written
/// once, by the decoder.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using Column = std::vector<T, UninitAllocator<T>>;
}  // namespace detail

/// The six series of a log, in the order of `LoadedLog::stats` and of a sample's values.
enum class Series : int { CH1 = 0, CH2 = 1, CH3 = 2, CH4 = 3, DP1 = 4, DP2 = 5 };
inline constexpr int kSeriesCount = 6;
/// The order in which the plot draws its curves and the summary lists its rows.
inline constexpr std::array<Series, kSeriesCount> kDrawOrder = {
    Series::CH1, Series::CH2, Series::DP1, Series::CH3, Series::CH4, Series::DP2};

/// One decoded sample: the packed stamp and CH1..CH4, DP1, DP2 in the logger's unit. A dew point
/// whose humidity was 0 (or that the type lacks and is never computed) may be NaN; channels the
/// record format does not carry are 0.
struct singleData {
    std::uint32_t stamp = 0;
    std::array<float, kSeriesCount> values{};

    float value(Series s) const { return values[static_cast<int>(s)]; }
    protocol::PackedTime time() const { return protocol::unpackTime(stamp); }
};

/// "%d-%02d-%02d" of year, month, day and "%02d:%02d:%02d" of hour, minute, second.
std::string dateText(std::uint32_t stamp);
std::string timeText(std::uint32_t stamp);
/// Fixed-point text in the C locale ("%.1f" for decimals 1); NaN and infinities give "".
std::string formatFixed(double value, int decimals);

/// Maximum, minimum and average of one series over the finite values of all samples; all three
/// NaN when a series has no finite value.
struct SeriesStats {
    float maximum = 0;
    float minimum = 0;
    float average = 0;
};

/// The points of the plot: samples [first, first + count). Point j has x = (j + 1) / count.
struct PlotView {
    std::size_t first = 0;
    std::size_t count = 0;
    bool operator==(const PlotView&) const = default;
};

enum class OpenStatus {
    Loaded,      ///< at least one sample accepted
    NoData,      ///< no acceptable record: "No temperature and humidity, or data anomalies!"
    TooShort,    ///< below 2 bytes: "mFile.GetLength()<2"; nothing changed
    CannotOpen,  ///< could not be opened or read; nothing changed
    TooLarge,    ///< above kMaxLogFileBytes; nothing changed
};

struct OpenOutcome {
    OpenStatus status = OpenStatus::CannotOpen;
    std::size_t recordCount = 0;    ///< whole records in the file (n)
    std::size_t acceptedCount = 0;  ///< records with increasing stamps (m)
    std::string error;              ///< the system's reason for CannotOpen
    /// The progress lines for the serial data monitor, in order ("OpenFile开始", "n:..", ...).
    std::vector<std::string> trace;
    /// New headings for the data list: SetColumnTitle(1, [0]) and SetColumnTitle(2, [1]).
    std::array<std::string, 2> columnTitles;
};

/// What one real-time sample changed.
struct AppendResult {
    bool axisChanged = false;  ///< the temperature axis moved: the whole plot must be rendered
};

/// Lowest and highest finite value of a series (NaN and infinities left out); false when it
/// has none.
bool finiteRange(std::span<const float> values, float& lo, float& hi);

/// Dew point of a temperature and a relative humidity (percent) in the unit given by
/// `fahrenheit`. Not finite when the humidity is 0 or below.
float DewPoint(float temperature, float humidity, bool fahrenheit);

/// Whether a series has values to show in the data list and the summary: CH1 always, CH2
/// unless the record format is 1, DP1 for types 1 and 4, CH3 and CH4 for 4 and 5, DP2 for 4.
bool seriesShown(int loggerType, int recordFormat, Series s);
/// True for the series plotted on the fixed 0..100 %RH scale for this type.
bool isHumiditySeries(int loggerType, Series s);

class LoadedLog {
public:
    // ---- contents ---------------------------------------------------------------------------
    std::string loggerName;  ///< "null" when the file's name field is empty
    std::string fileName;    ///< shown after the logger name; set by whoever loads
    std::string filePath;    ///< the file last chosen in the tree; set by the tree
    int loggerType = 0;      ///< 0..7
    int recordFormat = 0;    ///< 0..15; 8-byte records below 3
    bool isFahrenheit = false;
    int axisMax = 0;
    int axisMin = 0;
    std::array<std::string, kSeriesCount> unitTexts{};
    std::array<SeriesStats, kSeriesCount> stats{};

    std::size_t sampleCount() const { return cols().stamps.size(); }
    bool empty() const { return cols().stamps.empty(); }
    singleData sample(std::size_t i) const;
    std::uint32_t stamp(std::size_t i) const { return cols().stamps[i]; }
    float value(std::size_t i, Series s) const {
        const auto& v = cols().values[static_cast<int>(s)];
        return v.empty() ? 0.0f : v[i];
    }
    /// One series over all samples, for renderers and exports that walk it; empty when the
    /// series is 0 throughout (the record format does not carry it, the type has no dew point).
    std::span<const float> series(Series s) const { return cols().values[static_cast<int>(s)]; }
    std::span<const std::uint32_t> stamps() const { return cols().stamps; }

    // ---- loading ------------------------------------------------------------------------------
    /// Loads the `.lls` file and recomputes everything derived. Files of 2 to 32 bytes load as
    /// empty. `language` picks the unit texts.
    OpenOutcome OpenFile(const std::string& path, int language);
    /// The same on bytes already in memory (no size limit).
    OpenOutcome loadBytes(std::span<const std::uint8_t> file, int language);

    // ---- derived values, in this calling order ---------------------------------------------
    /// Temperature axis over CH1 and the type's other temperature-like series; non-finite dew
    /// points are left out. Unchanged when there are no samples.
    void ComputeAxisRange();
    /// The view becomes all samples (also the plot's reset to the whole log).
    void ComputePoints();
    /// All six series; sums in double; non-finite values left out. Unchanged when empty.
    void ComputeStatistics();
    /// Fills `unitTexts` by type and returns the data list's new headings of columns 3 and 4
    /// (for `SetColumnTitle` with index 1 and 2).
    std::array<std::string, 2> SetUnitTexts(int language);

    // ---- the plotted points -----------------------------------------------------------------
    const PlotView& view() const { return view_; }
    /// The view before the last zoom (empty until one).
    const PlotView& zoomSource() const { return zoomSource_; }
    /// Makes `v` (clamped to the samples) the view and remembers the old one as zoom source.
    void setView(PlotView v);
    std::size_t pointCount() const { return view_.count; }
    std::size_t pointSample(std::size_t j) const { return view_.first + j; }
    float pointX(std::size_t j) const;
    /// Normalised height of series s at point j: 0 at the bottom of the plot, 1 at the top;
    /// humidity on 0..100 %RH; 0 for a series the type lacks; NaN for a non-finite dew point.
    float pointY(std::size_t j, Series s) const;
    /// The same for a raw value of series s (what pointY applies).
    float normalise(float value, Series s) const;

    // ---- the selection of the last click --------------------------------------------------
    /// Unset on every load and at the start of real time.
    std::optional<std::size_t> selectedSample;
    /// The data-list row selected by the previous click.
    std::optional<std::size_t> previousSelected;

    // ---- real time ------------------------------------------------------------------------
    /// Empties samples, view and zoom source (real-time start). Header fields stay.
    void clearSamples();
    /// Appends one current sample as received (record format of the response). Dew points by
    /// `loggerType`; the axis range and statistics are updated incrementally and the view
    /// becomes all samples.
    AppendResult appendSample(std::span<const std::uint8_t> record, int format);
    /// The same with the record already decoded.
    AppendResult appendSample(const protocol::SampleRecord& record);
    /// Last index whose stamp equals `stamp`, or none.
    std::optional<std::size_t> lastIndexOfStamp(std::uint32_t stamp) const;

private:
    void clearSamplesOnly();
    void reserveFor(std::size_t n, int format);
    void pushDecoded(const protocol::SampleRecord& r, int format);
    void decodeRecords(std::span<const std::uint8_t> records, std::size_t recordSize,
                       std::uint32_t& last);
    void beginLoad(std::span<const std::uint8_t> head, std::uint64_t fileSize, int language,
                   OpenOutcome& out);
    void endLoad(OpenOutcome& out);
    OpenOutcome finishLoad(const LlsReadResult& read, OpenOutcome& out);
    struct Loader;
    void widenRange(std::size_t i);
    void axisFromRange();
    void addToStats(std::size_t i);
    void statsFromSums();

    struct Columns {
        detail::Column<std::uint32_t> stamps;
        std::array<detail::Column<float>, kSeriesCount> values;
    };
    const Columns& cols() const { return columns_ ? *columns_ : emptyColumns(); }
    /// The columns for writing: a copy first when another log (an export's, a print's) still
    /// shares them, so what that log holds never changes.
    Columns& writable();
    static const Columns& emptyColumns();

    // Copies of a log share the samples: an export or a print takes a copy on the window
    // thread in O(1) and reads it on its own while this log moves on.
    std::shared_ptr<Columns> columns_ = std::make_shared<Columns>();
    std::size_t loaded_ = 0;  ///< samples decoded so far by the load in progress
    bool increasing_ = true;  ///< every stamp above the one before (a file always is)
    PlotView view_;
    PlotView zoomSource_;

    // Running extremes of the temperature axis and the statistics' sums, kept so that a
    // real-time sample costs O(1).
    float rangeHi_ = 0, rangeLo_ = 0;
    std::array<double, kSeriesCount> sum_{};
    std::array<std::size_t, kSeriesCount> finiteCount_{};
    std::array<float, kSeriesCount> max_{}, min_{};
};

// ---- texts -----------------------------------------------------------------------------------

/// The graph page's caption line: "%s/%s" of the logger name and the file name.
std::string captionText(const LoadedLog& log);
std::string noDataMessage(int language);  ///< after a load without samples
inline constexpr const char* kTooShortMessage = "mFile.GetLength()<2";

}  // namespace sorvane

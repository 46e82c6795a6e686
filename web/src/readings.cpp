/*
 * Turns stored readings into what the console shows and exports. walkReadings streams one logger's
 * rows of `to_info` to a callback in time and id order. Reducer takes such a stream and keeps, for
 * each time bucket, only the first, last, lowest and highest readings, so a chart of a long period
 * stays small. computeStatistics weighs each reading by the time it stands for and gives each
 * channel's minimum, maximum, mean, time outside the limits and mean kinetic temperature. isoTime,
 * csvHeader and csvLine write the CSV export.
 */
#include "web/readings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "sql.h"

namespace quenwick::web {

namespace {

constexpr double kActivationOverGas = 10000.0;  // ΔH/R in kelvin
constexpr double kZeroCelsius = 273.15;

// NULL, empty and unparsable text all read as 0, so a missing channel value looks like a reading
// of 0.
double parseReal(const std::optional<std::string_view>& field) {
    if (!field || field->empty())
        return 0;
    double v = 0;
    std::from_chars(field->data(), field->data() + field->size(), v);
    return v;
}

std::int64_t parseInt(const std::optional<std::string_view>& field) {
    if (!field || field->empty())
        return 0;
    std::int64_t v = 0;
    std::from_chars(field->data(), field->data() + field->size(), v);
    return v;
}

// to_chars writes the shortest text that reads back as the same double, so 21.5 becomes "21.5"; on
// failure nothing is appended and the CSV column is left empty.
void appendNumber(std::string& out, double v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec == std::errc())
        out.append(buf, end);
}

}  // namespace

Reducer::Reducer(std::int64_t from, std::int64_t to, int buckets, int channels)
    : from_(from), channels_(std::clamp(channels, 1, 4)) {
    // The bucket width is the span divided by the bucket count, rounded up: 0 to 99 in 10 buckets
    // gives a span of 100 and a width of 10. A to before from still gives a width of at least 1.
    const std::int64_t span = std::max<std::int64_t>(1, to - from + 1);
    const std::int64_t n = std::max(1, buckets);
    width_ = std::max<std::int64_t>(1, (span + n - 1) / n);
}

void Reducer::add(const Reading& r) {
    // Integer division truncates toward zero, so a reading 5 seconds before from, with a width of
    // 10, gives -5 / 10 = 0 and joins the first bucket. Readings must come in time order, or a
    // bucket is flushed more than once.
    const std::int64_t bucket = (r.time - from_) / width_;
    if (bucket != bucket_) {
        flush();
        bucket_ = bucket;
    }
    if (!first_)
        first_ = r;
    last_ = r;
    for (int c = 0; c < channels_; ++c) {
        // The strict comparisons keep the earliest reading when several share the same minimum or
        // maximum.
        if (!min_[c] || r.values[c] < min_[c]->values[c])
            min_[c] = r;
        if (!max_[c] || r.values[c] > max_[c]->values[c])
            max_[c] = r;
    }
}

void Reducer::flush() {
    if (!first_)
        return;
    // There are at most ten picks: first, last, and a minimum and a maximum for each of four
    // channels.
    std::vector<Reading> picks;
    picks.reserve(10);
    picks.push_back(*first_);
    for (int c = 0; c < channels_; ++c) {
        picks.push_back(*min_[c]);
        picks.push_back(*max_[c]);
    }
    picks.push_back(*last_);
    const auto before = [](const Reading& a, const Reading& b) {
        return a.time != b.time ? a.time < b.time : a.id < b.id;
    };
    std::sort(picks.begin(), picks.end(), before);
    const auto same = [](const Reading& a, const Reading& b) {
        return a.time == b.time && a.id == b.id;
    };
    // One reading can fill several picks at once, so after sorting by time and then id the copies
    // are dropped: a bucket with a single reading keeps just that reading.
    picks.erase(std::unique(picks.begin(), picks.end(), same), picks.end());
    kept_.insert(kept_.end(), picks.begin(), picks.end());
    first_.reset();
    last_.reset();
    min_ = {};
    max_ = {};
}

std::vector<Reading> Reducer::finish() {
    flush();
    // Moves the kept readings out, so finish is to be called once.
    return std::move(kept_);
}

// Weights each reading by the mean of the gaps on either side of it, and an end reading by its
// single gap. A gap longer than three times the median counts as the median, so an outage does not
// weigh on its neighbours. For times 0, 60, 120, 1000, the gaps 60, 60, 880 become 60, 60, 60, and
// every weight is 60. Fewer than two times give weights of 1.
std::vector<double> readingWeights(const std::vector<std::int64_t>& times) {
    const std::size_t n = times.size();
    std::vector<double> weights(n, 1.0);
    if (n < 2)
        return weights;
    std::vector<double> intervals(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i)
        intervals[i] = static_cast<double>(times[i + 1] - times[i]);
    std::vector<double> sorted = intervals;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (double& d : intervals) {
        if (d > 3 * median)
            d = median;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double left = i > 0 ? intervals[i - 1] : intervals[0];
        const double right = i + 1 < n ? intervals[i] : intervals[n - 2];
        weights[i] = (left + right) / 2;
    }
    return weights;
}

double meanKineticTemperature(const std::vector<double>& celsius,
                              const std::vector<double>& weights) {
    double sum = 0, total = 0;
    for (std::size_t i = 0; i < celsius.size(); ++i) {
        // weights must be at least as long as celsius.
        sum += weights[i] * std::exp(-kActivationOverGas / (celsius[i] + kZeroCelsius));
        total += weights[i];
    }
    if (total <= 0)
        return 0;
    // Mean kinetic temperature: ΔH/R divided by minus the log of the weighted mean of exp(-ΔH/RT),
    // converted back to Celsius; a total weight of zero gives 0.
    return kActivationOverGas / -std::log(sum / total) - kZeroCelsius;
}

std::vector<ChannelStatistics> computeStatistics(const StatisticsInput& input,
                                                 const LoggerRow& logger) {
    std::vector<ChannelStatistics> out(logger.channels.size());
    const std::vector<double> weights = readingWeights(input.times);
    const bool fahrenheit = logger.temperatureUnit != 0;
    // The weights come from input.times, so each channel's values must line up with those times
    // and must not outnumber them.
    for (std::size_t c = 0; c < logger.channels.size() && c < 4; ++c) {
        const LoggerChannel& ch = logger.channels[c];
        const std::vector<double>& v = input.values[c];
        ChannelStatistics& s = out[c];
        s.count = v.size();
        if (v.empty())
            continue;
        s.minimum = *std::min_element(v.begin(), v.end());
        s.maximum = *std::max_element(v.begin(), v.end());
        double weighted = 0, total = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            weighted += weights[i] * v[i];
            total += weights[i];
            const ChannelState state = channelState(v[i], ch.low, ch.high);
            if (state == ChannelState::kHigh)
                s.secondsAbove += weights[i];
            else if (state == ChannelState::kLow)
                s.secondsBelow += weights[i];
        }
        s.mean = weighted / total;
        if (ch.temperature) {
            std::vector<double> celsius(v);
            // The formula needs Celsius, so Fahrenheit values are converted first and the result
            // is converted back: 77 °F is 25 °C.
            if (fahrenheit) {
                for (double& t : celsius)
                    t = (t - 32.0) * 5.0 / 9.0;
            }
            double mkt = meanKineticTemperature(celsius, weights);
            if (fahrenheit)
                mkt = mkt * 9.0 / 5.0 + 32.0;
            s.meanKinetic = mkt;
        }
    }
    return out;
}

bool walkReadings(DbConnection& db, std::string_view serial, std::int64_t from, std::int64_t to,
                  std::int64_t afterTime, std::int64_t afterId, std::int64_t limit,
                  const std::function<bool(const Reading&)>& onReading) {
    Sql sql(db);
    sql.raw(
           "select `info_time`,`info_id`,`info_chone`,`info_chtwo`,`info_chthree`,`info_chfour` "
           "from `to_info` where `info_sn`=")
        .text(serial)
        .raw(" and `info_time` between ")
        .num(from)
        .raw(" and ")
        .num(to);
    // afterId 0 means the first page. Otherwise rows resume strictly after the pair (afterTime,
    // afterId), in the same order as the order by, so a page boundary inside one second neither
    // repeats nor skips a row.
    if (afterId != 0) {
        sql.raw(" and (`info_time`>")
            .num(afterTime)
            .raw(" or (`info_time`=")
            .num(afterTime)
            .raw(" and `info_id`>")
            .num(afterId)
            .raw("))");
    }
    sql.raw(" order by `info_time`,`info_id`");
    // A limit of 0 or less reads every row in the range.
    if (limit > 0)
        sql.raw(" limit ").num(limit);
    // One Reading is reused for every row, so onReading must copy whatever it keeps.
    Reading r;
    return sql
        .each([&](DbConnection::RowFields f) {
            // f[0] to f[5] follow the six selected columns in order.
            r.time = parseInt(f[0]);
            r.id = parseInt(f[1]);
            for (int c = 0; c < 4; ++c)
                r.values[c] = parseReal(f[2 + c]);
            return onReading(r);
        })
        .ok();
}

std::string isoTime(std::int64_t time) {
    // Formats the time in the server's local time zone.
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    // %z gives +0800; ISO 8601 readers expect +08:00.
    std::string out(text);
    if (out.size() >= 5)
        out.insert(out.size() - 2, ":");
    return out;
}

std::string csvLine(const Reading& reading, int channels) {
    std::string line = isoTime(reading.time);
    // Writes at most four values, in channel order, and ends each line with CRLF as CSV expects.
    for (int c = 0; c < channels && c < 4; ++c) {
        line += ',';
        appendNumber(line, reading.values[c]);
    }
    line += "\r\n";
    return line;
}

// Builds a header such as "time,CH1 (C),CH2 (%RH)"; a unit such as "a,b" is written as "ab".
std::string csvHeader(const LoggerRow& logger) {
    std::string line = "time";
    for (std::size_t c = 0; c < logger.channels.size(); ++c) {
        line += ",CH" + std::to_string(c + 1) + " (";
        // A unit is short text of our own rows; quotes and commas would break the column.
        for (char ch : logger.channels[c].unit) {
            if (ch != ',' && ch != '"' && ch != '\r' && ch != '\n')
                line += ch;
        }
        line += ")";
    }
    line += "\r\n";
    return line;
}

}  // namespace quenwick::web

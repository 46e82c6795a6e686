#pragma once
// A logger's history: the reduction of a long range to a chartable series, the statistics of the
// range, and the CSV of its readings. Readings are walked once, in time order, as they arrive
// from the database.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwick/db_connection.h"
#include "web/loggers.h"

namespace quenwick::web {

struct Reading {
    std::int64_t time = 0;
    std::int64_t id = 0;
    std::array<double, 4> values{};
};

/// Keeps, per time bucket, the first and the last reading and the readings holding each channel's
/// minimum and maximum, so that a spike inside a bucket survives the reduction.
class Reducer {
public:
    /// Buckets of equal width cover [from, to].
    Reducer(std::int64_t from, std::int64_t to, int buckets, int channels);
    /// Readings must arrive in time order.
    void add(const Reading& reading);
    /// The kept readings, in time order.
    std::vector<Reading> finish();
    std::int64_t bucketSeconds() const { return width_; }

private:
    void flush();

    std::int64_t from_, width_;
    int channels_;
    std::int64_t bucket_ = -1;
    std::vector<Reading> kept_;
    // Current bucket: first, last, and the min and max reading of each channel.
    std::optional<Reading> first_, last_;
    std::array<std::optional<Reading>, 4> min_, max_;
};

/// Statistics of one channel over a range. Each reading is weighted by the time it stands for:
/// half of the interval to each neighbour, where an interval longer than three times the median
/// interval is a gap and counts as one median interval. The first and the last reading count
/// their one known half twice. A single reading weighs one second.
struct ChannelStatistics {
    std::size_t count = 0;
    double minimum = 0, maximum = 0, mean = 0;
    double secondsAbove = 0, secondsBelow = 0;
    std::optional<double> meanKinetic;  ///< temperature channels only
};

struct StatisticsInput {
    std::vector<std::int64_t> times;
    std::array<std::vector<double>, 4> values;
};

/// The weight of each reading, as ChannelStatistics describes.
std::vector<double> readingWeights(const std::vector<std::int64_t>& times);

/// Mean kinetic temperature in degrees Celsius of readings in degrees Celsius, with
/// activation energy over the gas constant of 10,000 K.
double meanKineticTemperature(const std::vector<double>& celsius,
                              const std::vector<double>& weights);

/// Statistics of every channel of the logger; Fahrenheit readings (temperature unit not 0) go
/// through Celsius for the mean kinetic temperature.
std::vector<ChannelStatistics> computeStatistics(const StatisticsInput& input,
                                                 const LoggerRow& logger);

/// Walks the logger's readings with from <= time <= to in time order, after the reading
/// (afterTime, afterId) when afterId is not 0, at most limit (0: no limit). False when the query
/// failed; onReading returning false stops the walk.
bool walkReadings(DbConnection& db, std::string_view serial, std::int64_t from, std::int64_t to,
                  std::int64_t afterTime, std::int64_t afterId, std::int64_t limit,
                  const std::function<bool(const Reading&)>& onReading);

/// ISO 8601 with the offset of the console's time zone, such as 2024-03-01T08:00:00+08:00.
std::string isoTime(std::int64_t time);
/// One CSV line of a reading: time, then each channel with '.' decimals, CR LF.
std::string csvLine(const Reading& reading, int channels);
std::string csvHeader(const LoggerRow& logger);

}  // namespace quenwick::web

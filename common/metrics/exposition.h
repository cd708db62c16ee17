// The text format in which a site's monitoring reads figures (the Prometheus exposition format,
// version 0.0.4): families one after another, each with its "# HELP" and "# TYPE" lines followed by
// its samples, one line each: the name, the labels in braces, the value.
//
//   # HELP kestrovan_satellite_jobs_total Jobs run, by method and outcome.
//   # TYPE kestrovan_satellite_jobs_total counter
//   kestrovan_satellite_jobs_total{method="ping",outcome="result"} 3
//
// Help texts and label values are escaped as the format asks (backslash, line feed, and in label
// values the double quote) and made valid UTF-8. Whole numbers are written as integers, others in
// their shortest form; infinities and NaN as "+Inf", "-Inf" and "NaN".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan {

class Exposition {
 public:
  enum class Type { kCounter, kGauge };
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // Starts a family. name is a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*; counters end in "_total"),
  // as are the label names given to its samples.
  void Family(std::string_view name, Type type, std::string_view help);
  // A sample of the family begun last.
  void Sample(double value, const Labels& labels = {});

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string family_;
};

// The text of a sample's value as the format writes it.
std::string ExpositionValue(double value);

}  // namespace kestrovan

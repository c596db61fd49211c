#pragma once
// How every benchmark reports: our figure and a peer's, measured in the same run in
// interleaved rounds (ours, peer, ours, peer...), so that machine load hits both alike;
// the min and the median of each, the ratio of the medians against a goal, and the load
// average at the start and the end of the row. One line per row, parseable by a script:
//   ROW <name> | nous min <x> méd <x> <unit> | pair (<peer>) min <x> méd <x> | rapport <r> (objectif <op> <g>) <OK|MANQUÉ> | charge <a> -> <b>
// A cost that has no peer but nothing at all (a page at rest) is held against a fixed bound:
//   ROW <name> | nous min <x> méd <x> <unit> | limite (<what>) ≤ <g> <unit> | <OK|MANQUÉ> | charge <a> -> <b>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The 1-minute load average, or -1 where the system does not say.
inline double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double v = -1;
  if (!(f >> v)) return -1;
  return v;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Lower is better (seconds, megabytes) or higher is better (requests per second).
enum class Better { Lower, Higher };

struct Row {
  std::string name;     // what the player waits for
  std::string unit;     // "s", "Mo", "req/s"
  std::string peer;     // the peer's name
  Better better = Better::Lower;
  double goal = 1.0;    // ratio ours/peer of the medians that meets the goal
  double extra = 0;     // a fixed allowance added to the peer's median before the ratio (report it apart)
  std::vector<double> ours, theirs;
  double loadStart = loadAverage();

  // Runs `rounds` interleaved rounds of both measurements; each returns its figure.
  void run(int rounds, const std::function<double()>& measureOurs, const std::function<double()>& measurePeer) {
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(measureOurs());
      theirs.push_back(measurePeer());
    }
  }

  double ratio() const {
    const double peerMedian = median(theirs) + extra;
    return peerMedian > 0 ? median(ours) / peerMedian : 0;
  }
  bool met() const { return better == Better::Lower ? ratio() <= goal : ratio() >= goal; }

  void print() const {
    const auto mn = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); };
    const auto mx = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
    const bool lower = better == Better::Lower;
    const double bestOurs = lower ? mn(ours) : mx(ours), bestPeer = lower ? mn(theirs) : mx(theirs);
    std::string allowance = extra > 0 ? fmt::format(" + {:.3g} {} à part", extra, unit) : "";
    fmt::print("ROW {} | nous {} {:.4g} méd {:.4g} {} | pair ({}) {} {:.4g} méd {:.4g}{} | rapport {:.2f} (objectif {} {:.2f}) {} | charge {:.2f} -> {:.2f} | {} tours\n",
               name, lower ? "min" : "max", bestOurs, median(ours), unit, peer, lower ? "min" : "max", bestPeer,
               median(theirs), allowance, ratio(), lower ? "≤" : "≥", goal, met() ? "OK" : "MANQUÉ", loadStart,
               loadAverage(), ours.size());
    std::fflush(stdout);
  }
};

// Rounds of one figure against a fixed bound on its median (lower is better).
struct Limit {
  std::string name;
  std::string unit;
  std::string what;  // what the bound stands for
  double bound = 0;
  std::vector<double> ours;
  double loadStart = loadAverage();

  void run(int rounds, const std::function<double()>& measure) {
    for (int i = 0; i < rounds; ++i) ours.push_back(measure());
  }
  bool met() const { return median(ours) <= bound; }

  void print() const {
    const double best = ours.empty() ? 0 : *std::min_element(ours.begin(), ours.end());
    fmt::print("ROW {} | nous min {:.4g} méd {:.4g} {} | limite ({}) ≤ {:.4g} {} | {} | charge {:.2f} -> {:.2f} | {} tours\n",
               name, best, median(ours), unit, what, bound, unit, met() ? "OK" : "MANQUÉ", loadStart, loadAverage(),
               ours.size());
    std::fflush(stdout);
  }
};

}  // namespace bench

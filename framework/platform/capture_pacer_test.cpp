// The capture pacing in virtual time: changes taken at once, the frame rate
// held on average, an unchanged screen taken once per still interval.
#include "platform/capture_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using kx::platform::CapturePacer;

struct Run {
  std::vector<double> pictures;
  std::vector<double> waits;  // per change: from the change to the first picture at or after it
};

// Drives a pacer the way the screen input does: a picture is taken as soon as
// it is due; a change makes the screen "changed" until the next picture.
Run simulate(CapturePacer pacer, const std::vector<double>& changes, double until) {
  Run run;
  bool changed = true;
  size_t next = 0;
  double t = 0;
  while (t < until) {
    const double due = pacer.due(changed);
    if (due <= t) {
      pacer.took(t);
      run.pictures.push_back(t);
      changed = false;
      continue;
    }
    const double change = next < changes.size() ? changes[next] : 1e9;
    if (change <= due) {
      t = std::max(t, change);
      changed = true;
      ++next;
    } else {
      t = due;
    }
  }
  // Waits once the run has settled (the first second left out), and not for
  // changes too close to the end to be taken.
  for (double c : changes) {
    if (c < 1) continue;
    if (c > until - 1) break;
    auto it = std::lower_bound(run.pictures.begin(), run.pictures.end(), c);
    if (it != run.pictures.end()) run.waits.push_back(*it - c);
  }
  return run;
}

std::vector<double> steady(double rate, double phase, double until, double jitter = 0) {
  std::vector<double> out;
  uint32_t seed = 7;
  for (double t = phase; t < until; t += 1 / rate) {
    seed = seed * 1103515245u + 12345u;
    const double j = jitter * (double(seed >> 8 & 0xffff) / 65535.0 * 2 - 1);
    out.push_back(t + j);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CapturePacer, ChangesAtTheFrameRateAreTakenAtOnceWhateverTheirPhase) {
  const double period = 1.0 / 30;
  for (double phase : {0.001, 0.009, 0.017, 0.025, 0.032}) {
    for (double jitter : {0.0, 0.004}) {
      auto run = simulate(CapturePacer(period, 1.0), steady(30, phase, 10, jitter), 10);
      SCOPED_TRACE(testing::Message() << "phase " << phase << " jitter " << jitter);
      ASSERT_FALSE(run.waits.empty());
      EXPECT_LT(*std::max_element(run.waits.begin(), run.waits.end()), 1e-9);
    }
  }
}

TEST(CapturePacer, AFasterScreenIsHeldToTheFrameRateOnAverage) {
  const double period = 1.0 / 30;
  for (double rate : {45.0, 60.0, 144.0, 1000.0}) {
    auto run = simulate(CapturePacer(period, 1.0), steady(rate, 0.003, 20), 20);
    SCOPED_TRACE(testing::Message() << "screen changing " << rate << " times a second");
    // Over every window of 1 s and over the whole run: at most the rate plus the burst.
    for (size_t i = 0; i < run.pictures.size(); ++i) {
      auto end = std::lower_bound(run.pictures.begin(), run.pictures.end(), run.pictures[i] + 1.0);
      EXPECT_LE(end - (run.pictures.begin() + long(i)), 30 + long(CapturePacer::kBurst)) << "at " << run.pictures[i];
    }
    EXPECT_GE(run.pictures.size(), 20u * 30 - 2);
    for (size_t i = 1; i < run.pictures.size(); ++i)
      EXPECT_GE(run.pictures[i] - run.pictures[i - 1], period / 2 - 1e-9);
    // Nothing waits longer than a period.
    EXPECT_LE(*std::max_element(run.waits.begin(), run.waits.end()), period + 1e-9);
  }
}

TEST(CapturePacer, AnUnchangedScreenIsTakenOncePerStillInterval) {
  auto run = simulate(CapturePacer(1.0 / 30, 1.0), {}, 20.5);
  ASSERT_EQ(run.pictures.size(), 21u);  // the first at once, then once a second
  for (size_t i = 1; i < run.pictures.size(); ++i) EXPECT_NEAR(run.pictures[i] - run.pictures[i - 1], 1.0, 1e-9);

  // A change in a still stretch is taken at once; the still pictures go on from there.
  run = simulate(CapturePacer(1.0 / 30, 1.0), {5.3}, 7.5);
  EXPECT_EQ(std::count(run.pictures.begin(), run.pictures.end(), 5.3), 1);
  EXPECT_EQ(std::count_if(run.pictures.begin(), run.pictures.end(), [](double t) { return std::abs(t - 6.3) < 1e-9; }),
            1);
}

TEST(CapturePacer, ABurstAfterQuietIsBoundedAndRateChangesApply) {
  CapturePacer pacer(0.1, 1.0);
  pacer.took(0);
  EXPECT_DOUBLE_EQ(pacer.due(true), 0.05);  // half a period, credit left
  // After a quiet second the credit is full: three pictures half a period
  // apart at most, then one a period.
  pacer.took(1.0);
  EXPECT_DOUBLE_EQ(pacer.due(true), 1.05);
  pacer.took(1.05);
  EXPECT_NEAR(pacer.due(true), 1.10, 1e-9);
  pacer.took(1.10);
  EXPECT_NEAR(pacer.due(true), 1.20, 1e-9);
  pacer.setPeriod(0.5);
  EXPECT_NEAR(pacer.due(true), 1.60, 1e-9);
  pacer.setPeriod(0);  // refused
  EXPECT_DOUBLE_EQ(pacer.period(), 0.5);
  EXPECT_NEAR(pacer.due(false), 2.10, 1e-9);
}

}  // namespace

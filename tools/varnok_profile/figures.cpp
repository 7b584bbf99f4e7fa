// SPDX-License-Identifier: BSD-2-Clause
// The figures gathered from each report as it comes.
#include "profile_tool_internal.h"

#include <algorithm>
#include <utility>

namespace vp {
namespace {

// Used both for sorting and as the heap's comparison. With it, the heap's front is the entry that
// sorts last: the shortest duration and, among equals, the latest report.
bool greaterDuration(const Slow &a, const Slow &b) {
    if (a.duration != b.duration) {
        return a.duration > b.duration;
    }
    return a.report < b.report; // the earlier one first among equals
}

} // namespace

Profile::Profile(FILE *csv, std::vector<std::string> inputNames)
    : csv_(csv), inputNames_(std::move(inputNames)) {}

// Gives a name's place in stages_, adding it at first sight. Entries are only appended, so an
// index stays valid and the order is that of first appearance; stageHasStep_ must grow in step
// with stages_.
size_t Profile::stageIndex(std::string_view name) {
    const std::string key(name);
    const auto it = stageByName_.find(key);
    if (it != stageByName_.end()) {
        return it->second;
    }
    if (stageByName_.size() == kMaxStages) {
        // A trusted application does not have this many stages: the rest
        // is counted together, and only how many names there were is kept.
        if (merged_ == SIZE_MAX) {
            // The shared entry is not put in stageByName_, so a record really named "(other
            // names)" never finds it by lookup.
            merged_ = stages_.size();
            stages_.push_back(Stage{"(other names)", {}, 0});
            stageHasStep_.push_back(false);
        }
        // The set of names is bounded too; once it is full, an unseen name only sets mergedMore_,
        // and the count of names is then a lower bound.
        if (mergedNames_.size() < kMergedNamesCounted) {
            mergedNames_.insert(key);
        } else if (mergedNames_.count(key) == 0) {
            mergedMore_ = true;
        }
        return merged_;
    }
    const size_t index = stages_.size();
    stages_.push_back(Stage{key, {}, 0});
    stageHasStep_.push_back(false);
    stageByName_.emplace(key, index);
    return index;
}

// Sorts a copy, because durations_ has to stay in order of arrival: the picture pairs it with the
// starts, spans and CA-TA by index.
Spread<uint32_t> Profile::durationSpread() const {
    const std::vector<uint32_t> d = sortedCopy(durations_);
    return {atPercentile(d, 0.5), atPercentile(d, 0.9), atPercentile(d, 0.99), d.empty() ? 0u : d.back()};
}

// count_ goes up first, so reports number from 1 and the peaks, the slowest list and the CSV row
// agree on the number.
void Profile::onReport(const Report &r) {
    ++count_;
    if (count_ == 1 || r.maxPeak < lastMaxPeak_ || r.peakCount < lastPeakCount_) {
        ++runs_; // max_peak and peak_count only grow within one process
    }
    if (count_ == 1) {
        firstIsPeak_ = r.duration > kPeakMs;
        firstPeakCount_ = r.peakCount;
    }
    lastMaxPeak_ = r.maxPeak;
    lastPeakCount_ = r.peakCount;
    last_ = r;

    durations_.push_back(r.duration);
    spans_.push_back(r.span);
    outside_.push_back(r.outsideTa());
    starts_.push_back(r.prevInvoke);
    through_.push_back(r.through);
    bytes_ += r.length;
    durationSum_ += r.duration;
    spanSum_ += r.span;
    if (r.duration > kPeakMs) {
        peaks_.push_back(Peak{count_, r.input, r.line, r.duration, r.span, r.prevInvoke});
    }

    // The first record marks where the trusted application began; each
    // later one the time since the one before, charged to its name.
    std::vector<std::pair<size_t, uint32_t>> steps;
    // Only registers the name: without a later step its stageHasStep_ stays false, and the picture
    // draws no bar for it.
    if (r.recordCount != 0) {
        stageIndex(r.records[0].nameView());
    }
    for (size_t i = 1; i < r.recordCount; ++i) {
        const size_t s = stageIndex(r.records[i].nameView());
        stageHasStep_[s] = true;
        // A name that comes twice in a report is summed: steps of 3 and 4 ms become one entry of
        // 7, so a stage gets at most one value per report.
        auto same = std::find_if(steps.begin(), steps.end(),
                                 [s](const std::pair<size_t, uint32_t> &p) { return p.first == s; });
        if (same != steps.end()) {
            same->second += r.records[i].step;
        } else {
            steps.emplace_back(s, r.records[i].step);
        }
    }
    for (const auto &p : steps) {
        stages_[p.first].steps.push_back(p.second);
        stages_[p.first].sum += p.second;
    }

    const auto heapOrder = [](const Slow &a, const Slow &b) { return greaterDuration(a, b); };
    // A duration equal to the front's does not enter a full heap, which keeps the earlier report.
    if (slow_.size() < kSlowest || r.duration > slow_.front().duration) {
        slow_.push_back(
            Slow{count_, r.input, r.line, r.duration, r.span, r.outsideTa(), r.prevInvoke, steps});
        std::push_heap(slow_.begin(), slow_.end(), heapOrder);
        if (slow_.size() > kSlowest) {
            // Moves the front to the back for removal: if the shortest kept is 12 ms, a report of
            // 15 pushes it out.
            std::pop_heap(slow_.begin(), slow_.end(), heapOrder);
            slow_.pop_back();
        }
    }
    if (csv_ != nullptr) {
        writeCsvRow(r);
    }
}

std::vector<Slow> Profile::slowest() const {
    std::vector<Slow> s(slow_);
    std::sort(s.begin(), s.end(), greaterDuration);
    return s;
}

} // namespace vp

// The strategies of a deterministic run, and the printed form of a Schedule.
#include "platform/host/strategy.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace host {

// "?" covers values outside the enumerators.
const char* StrategyName(StrategyKind kind) {
    switch (kind) {
        case StrategyKind::kRandom: return "random";
        case StrategyKind::kPct: return "pct";
        case StrategyKind::kSystematic: return "systematic";
    }
    return "?";
}

// --- the printed form ------------------------------------------------------------------

std::string Schedule::ToString() const {
    std::ostringstream out;
    out << StrategyName(strategy);
    switch (strategy) {
        // For example, seed 7 and switch_permille 50 print as "random/seed=7/switch=50".
        case StrategyKind::kRandom: out << "/seed=" << seed << "/switch=" << switch_permille; break;
        case StrategyKind::kPct: out << "/seed=" << seed << "/d=" << depth << "/k=" << steps; break;
        // Deviations print as point.option joined by commas, or "-" when there are none; for
        // example (3,1),(10,0) prints as "systematic/3.1,10.0", which Parse reads back.
        case StrategyKind::kSystematic:
            out << "/";
            if (deviations.empty()) out << "-";
            for (std::size_t i = 0; i < deviations.size(); ++i) {
                out << (i ? "," : "") << deviations[i].first << "." << deviations[i].second;
            }
            break;
    }
    return out.str();
}

namespace {

template <class T>
bool Number(const std::string& text, T* value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

// getline drops a trailing empty field, so one is added back: "a/" splits to {"a", ""}, and the
// empty part later fails to parse instead of vanishing; empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

}  // namespace

std::optional<Schedule> Schedule::Parse(const std::string& text) {
    std::vector<std::string> parts = Split(text, '/');
    if (parts.empty()) return std::nullopt;
    Schedule s;
    if (parts[0] == "systematic") {
        s.strategy = StrategyKind::kSystematic;
        // The systematic form has exactly one part after the name: "systematic" alone or with
        // extra slashes is rejected.
        if (parts.size() != 2) return std::nullopt;
        if (parts[1] == "-") return s;
        std::uint64_t last = 0;
        for (const std::string& d : Split(parts[1], ',')) {
            std::size_t dot = d.find('.');
            if (dot == std::string::npos) return std::nullopt;
            std::uint64_t point = 0;
            unsigned option = 0;
            if (!Number(d.substr(0, dot), &point) || !Number(d.substr(dot + 1), &option)) return std::nullopt;
            // Points must rise strictly, because SystematicStrategy matches them with one forward
            // cursor; "5.0,5.1" and "7.0,3.0" are both rejected.
            if (!s.deviations.empty() && point <= last) return std::nullopt;
            last = point;
            s.deviations.emplace_back(point, option);
        }
        return s;
    }
    if (parts[0] == "random") {
        s.strategy = StrategyKind::kRandom;
    } else if (parts[0] == "pct") {
        s.strategy = StrategyKind::kPct;
    } else {
        return std::nullopt;
    }
    // A repeated key is allowed and the last value wins; a key that does not belong to the
    // strategy leaves ok false and rejects the text; keys not given keep the Schedule defaults.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::size_t eq = parts[i].find('=');
        if (eq == std::string::npos) return std::nullopt;
        std::string key = parts[i].substr(0, eq);
        std::string value = parts[i].substr(eq + 1);
        bool ok = false;
        if (key == "seed") ok = Number(value, &s.seed);
        if (key == "switch" && s.strategy == StrategyKind::kRandom) ok = Number(value, &s.switch_permille);
        // d and k must be at least 1, so "d=0" is rejected here even though the constructor would
        // treat it as 1.
        if (key == "d" && s.strategy == StrategyKind::kPct) ok = Number(value, &s.depth) && s.depth >= 1;
        if (key == "k" && s.strategy == StrategyKind::kPct) ok = Number(value, &s.steps) && s.steps >= 1;
        if (!ok) return std::nullopt;
    }
    return s;
}

// --- strategies --------------------------------------------------------------------------

std::unique_ptr<Strategy> Strategy::Make(const Schedule& schedule) {
    switch (schedule.strategy) {
        case StrategyKind::kRandom: return std::make_unique<RandomStrategy>(schedule);
        case StrategyKind::kPct: return std::make_unique<PctStrategy>(schedule);
        case StrategyKind::kSystematic: return std::make_unique<SystematicStrategy>(schedule);
    }
    return nullptr;
}

std::size_t RandomStrategy::Choose(const std::vector<int>& options, int current, int, std::uint64_t) {
    // With a running context, it continues unless the draw modulo 1000 is below switch_permille;
    // switch=50 redraws at about 5% of points, and that redraw may pick current again.
    if (current >= 0 && random_() % 1000 >= switch_permille_) return static_cast<std::size_t>(current);
    return static_cast<std::size_t>(random_() % options.size());
}

// Depth 0 is treated as 1, which means no change points.
PctStrategy::PctStrategy(const Schedule& s) : random_(s.seed), depth_(s.depth == 0 ? 1 : s.depth) {
    // d-1 distinct change points among the first k steps.
    std::uint64_t k = s.steps == 0 ? 1 : s.steps;
    // Draws until depth-1 distinct points are found, or until all k points are taken when k is
    // smaller; for d=3 and k=100 that gives two distinct points in 1..100.
    while (change_points_.size() + 1 < depth_ && change_points_.size() < k) {
        std::uint64_t point = 1 + random_() % k;
        if (std::find(change_points_.begin(), change_points_.end(), point) == change_points_.end()) {
            change_points_.push_back(point);
        }
    }
    std::sort(change_points_.begin(), change_points_.end());
}

// A context's priority, drawn when it is first seen: at least d, so that
// every changed priority (1 .. d-1) lies below every initial one.
std::uint64_t PctStrategy::Priority(int id) {
    auto it = priority_.find(id);
    if (it != priority_.end()) return it->second;
    // The shift keeps the draw below 2^56, so adding depth_ cannot overflow, and every initial
    // priority is at least depth_.
    std::uint64_t p = depth_ + (random_() >> 8);
    priority_[id] = p;
    return p;
}

std::size_t PctStrategy::Choose(const std::vector<int>& options, int, int running, std::uint64_t step) {
    // Every change point at or before this step is used up here, and each one demotes the running
    // context to that change point's 1-based index, which is below every initial priority.
    while (next_change_ < change_points_.size() && change_points_[next_change_] <= step) {
        ++next_change_;
        if (running >= 0) priority_[running] = next_change_;  // the i-th change point: priority i
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < options.size(); ++i) {
        std::uint64_t p = Priority(options[i]);
        std::uint64_t b = Priority(options[best]);
        // On equal priority, the smaller id wins.
        if (p > b || (p == b && options[i] < options[best])) best = i;
    }
    // With a single option the loop does not run, so this draws that option's priority on first
    // sight, keeping the sequence of random draws the same.
    Priority(options[best]);
    return best;
}

std::size_t SystematicStrategy::Choose(const std::vector<int>& options, int current, int, std::uint64_t) {
    // Every call counts as a choice point, whether or not a deviation applies to it.
    std::uint64_t point = choice_++;
    if (next_ < deviations_.size() && deviations_[next_].first == point) {
        unsigned option = deviations_[next_++].second;
        // An option out of range for this point uses up the deviation but falls back to the
        // default choice.
        if (option < options.size()) return option;
    }
    return Default(current);
}

}  // namespace host

/*
 * Loads reference grids, point responses and list curves from text files and compares the DSP
 * model's own values with them. One parser turns a file into tagged records of numbers; the
 * readers group these by position into cases and throw std::runtime_error when a record has the
 * wrong tag or size. The checks then rebuild the same points and lists through the model's classes
 * and compare curves with a tolerance and biquad coefficients exactly. The record order within a
 * case is therefore part of the file format.
 */
#include "model_fixtures.h"

#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

using namespace vndsp::model;

namespace modeltest {

namespace {

// Locale-independent parsing of the numbers Python's repr writes, "nan" and
// "-inf" included.
std::vector<double> numbers(const std::string &text)
{
    std::vector<double> out;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        // from_chars does not skip leading blanks itself. Spaces are the one separator accepted
        // here: a tab or a carriage return reaches from_chars and throws.
        while (p < end && *p == ' ')
            ++p;
        if (p == end)
            break;
        double v = 0;
        const auto [next, ec] = std::from_chars(p, end, v);
        if (ec != std::errc())
            throw std::runtime_error("bad number in fixture: " + std::string(p, end));
        out.push_back(v);
        // Parsing goes on right where the number ended, so in "1.5x" the 1.5 is taken first and
        // the "x" throws on the next round.
        p = next;
    }
    return out;
}

// The lines of a file without comments, each split into tag and numbers.
std::vector<std::pair<std::string, std::vector<double>>> records(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::vector<std::pair<std::string, std::vector<double>>> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.find(' ');
        const std::string tag = line.substr(0, space);
        // A first letter decides whether the line has a tag, so an untagged row must not begin
        // with one. For a bare tag such as "log", find gives npos, npos + 1 wraps to 0, and the
        // whole line goes to numbers(), which throws on it.
        const bool tagged = !tag.empty() && std::isalpha(static_cast<unsigned char>(tag[0]));
        out.emplace_back(tagged ? tag : std::string(), numbers(tagged ? line.substr(space + 1) : line));
    }
    return out;
}

EqualizerBins curve(const std::pair<std::string, std::vector<double>> &record, const char *tag)
{
    // The size test must come before the copy below: the target is a fixed array of GridSize
    // values, and a longer record would be written past its end.
    if (record.first != tag || record.second.size() != GridSize)
        throw std::runtime_error(std::string("fixture record is not a ") + tag + " curve");
    EqualizerBins bins;
    std::copy(record.second.begin(), record.second.end(), bins.begin());
    return bins;
}

PointParams pointParams(const std::pair<std::string, std::vector<double>> &record)
{
    if (record.first != "point" || record.second.size() != 5)
        throw std::runtime_error("fixture record is not a point");
    const auto &v = record.second;
    // Filled by position, so the record's numbers must follow the order of the fields in
    // PointParams: type, frequency, magnitude, left Q, right Q.
    return {static_cast<int>(v[0]), v[1], v[2], v[3], v[4]};
}

// Both NaN, both the same infinity, or finite and within the tolerance.
::testing::AssertionResult sameCurve(const EqualizerBins &actual, const EqualizerBins &expected,
                                     double tolerance, const std::vector<bool> &compare = {})
{
    for (int i = 0; i < GridSize; ++i) {
        if (!compare.empty() && !compare[i])
            continue;
        const double a = actual[i];
        const double e = expected[i];
        // The plain equality is what lets equal infinities pass, since their difference is NaN and
        // would fail a tolerance test. An infinity against a finite value fails: -inf does not
        // match -400 dB.
        const bool same = (std::isnan(a) && std::isnan(e)) || a == e ||
                          (std::isfinite(a) && std::isfinite(e) && std::fabs(a - e) <= tolerance);
        if (!same)
            return ::testing::AssertionFailure() << "index " << i << ": " << a << " vs " << e;
    }
    return ::testing::AssertionSuccess();
}

std::string describe(const PointParams &p)
{
    std::ostringstream s;
    s << "type " << p.type << " at " << p.frequency << " Hz, " << p.magnitude << " dB, Q " << p.qLeft << "/"
      << p.qRight;
    return s.str();
}

} // namespace

GridRows readGrids(const std::string &dir)
{
    GridRows rows;
    for (const auto &record : records(dir + "/grids.txt")) {
        if (record.second.size() != 6)
            throw std::runtime_error("grid row without six values");
        rows.push_back({record.second[0], record.second[1], record.second[2], record.second[3],
                        record.second[4], record.second[5]});
    }
    return rows;
}

std::vector<PointCase> readPointCases(const std::string &dir)
{
    const auto all = records(dir + "/points.txt");
    // Six records make a case: point, log, lin, freqz_log, freqz_lin, biquad. With a whole number
    // of cases, the fixed offsets up to i + 5 below stay inside the vector. An empty file passes
    // and gives no cases, which the caller asserts against.
    if (all.size() % 6 != 0)
        throw std::runtime_error("points fixture does not hold whole cases");
    std::vector<PointCase> cases;
    for (size_t i = 0; i < all.size(); i += 6) {
        PointCase c;
        c.point = pointParams(all[i]);
        c.log = curve(all[i + 1], "log");
        c.linear = curve(all[i + 2], "lin");
        c.freqzLog = curve(all[i + 3], "freqz_log");
        c.freqzLinear = curve(all[i + 4], "freqz_lin");
        if (all[i + 5].first != "biquad" || all[i + 5].second.size() != 5)
            throw std::runtime_error("fixture record is not a biquad");
        std::copy(all[i + 5].second.begin(), all[i + 5].second.end(), c.biquad.begin());
        cases.push_back(c);
    }
    return cases;
}

std::vector<ListCase> readListCases(const std::string &dir)
{
    const auto all = records(dir + "/lists.txt");
    std::vector<ListCase> cases;
    size_t i = 0;
    while (i < all.size()) {
        if (all[i].first != "list" || all[i].second.size() != 2)
            throw std::runtime_error("fixture record is not a list");
        ListCase c;
        c.mode = static_cast<int>(all[i].second[0]);
        // The count decides how many records belong to this case: "list 1 3" is followed by three
        // points, one log and one lin curve, so the next list starts six records after this one.
        // The at() calls throw if the file ends before that.
        const auto count = static_cast<size_t>(all[i].second[1]);
        ++i;
        for (size_t k = 0; k < count; ++k)
            c.points.push_back(pointParams(all.at(i++)));
        c.log = curve(all.at(i++), "log");
        c.linear = curve(all.at(i++), "lin");
        cases.push_back(c);
    }
    return cases;
}

void checkGrids(const std::string &dir)
{
    const GridRows rows = readGrids(dir);
    // The loop below indexes the rows by grid position without a check, so a short file has to
    // stop here.
    ASSERT_EQ(rows.size(), static_cast<size_t>(GridSize));
    DspModel *model = DspModel::instance();
    // The order of the tables must match the columns of GridRows, because the same index t picks
    // both, and the name for the message as well.
    const std::array<EqualizerScale, 6> tables{model->datapointsScale(), model->binsScale(),
                                               model->datapointsCos(),   model->datapointsCos2(),
                                               model->binsCos(),         model->binsCos2()};
    const char *names[] = {"log grid", "linear grid", "log cos", "log cos2", "linear cos", "linear cos2"};
    for (size_t t = 0; t < tables.size(); ++t) {
        for (int i = 0; i < GridSize; ++i) {
            const double a = tables[t][i];
            const double e = rows[i][t];
            // The tolerance scales with the value: near 20000 it allows a difference of 2e-8.
            // Where one side is zero, the other must be exactly zero too.
            EXPECT_LE(std::fabs(a - e), 1e-12 * std::max(std::fabs(a), std::fabs(e)))
                << names[t] << " at index " << i << ": " << a << " vs " << e;
        }
    }
}

void checkPointResponses(const std::string &dir)
{
    const std::vector<PointCase> cases = readPointCases(dir);
    ASSERT_FALSE(cases.empty());
    const EqualizerScale linearHz = DspModel::instance()->binsScale();
    // Marks the linear bins at 500 Hz and above. The logarithmic curves are compared in full, so
    // they need no such mask.
    std::vector<bool> aboveSearch(GridSize);
    for (int i = 0; i < GridSize; ++i)
        aboveSearch[i] = linearHz[i] >= 500.0;

    for (const PointCase &c : cases) {
        SCOPED_TRACE(describe(c.point));
        auto point = std::make_shared<EqualizerPointModel>(
            nullptr, c.point.frequency, c.point.magnitude, c.point.qLeft, c.point.qRight,
            static_cast<EqualizerPointModel::PointType>(c.point.type));
        // Run directly on this thread, so the responses and the biquad can be read right after it
        // without waiting for the generator.
        point->computeResponse();
        // The model's own formula, evaluated by the script from the same tables.
        EXPECT_TRUE(sameCurve(point->response(), c.log, 1e-9)) << "log grid vs formula";
        EXPECT_TRUE(sameCurve(point->binsResponse(), c.linear, 1e-9)) << "linear grid vs formula";
        // An independent implementation of the same biquads; the peak search
        // below 500 Hz is the model's own rule, so only the bins above compare.
        EXPECT_TRUE(sameCurve(point->response(), c.freqzLog, 1e-3)) << "log grid vs freqz";
        EXPECT_TRUE(sameCurve(point->binsResponse(), c.freqzLinear, 1e-3, aboveSearch))
            << "linear grid vs freqz";
        const Biquad b = point->biquad();
        const std::array<float, 5> stored{b.b0, b.b1, b.b2, b.a1, b.a2};
        for (size_t k = 0; k < stored.size(); ++k) {
            // NaN equals nothing, itself included, so a NaN reference needs its own test. The
            // other coefficients are rounded to single precision first, as the model stores them,
            // and must then match exactly.
            if (std::isnan(c.biquad[k]))
                EXPECT_TRUE(std::isnan(stored[k])) << "biquad coefficient " << k;
            else
                EXPECT_EQ(stored[k], static_cast<float>(c.biquad[k])) << "biquad coefficient " << k;
        }
    }
}

void checkListCurves(const std::string &dir)
{
    const std::vector<ListCase> cases = readListCases(dir);
    ASSERT_FALSE(cases.empty());
    for (const ListCase &c : cases) {
        SCOPED_TRACE("list mode " + std::to_string(c.mode));
        EqualizerPointListModel list;
        list.setListMode(c.mode);
        for (const PointParams &p : c.points) {
            // addPoint returns a weak pointer, and an expired one means the list did not take the
            // point. The curve of a shorter list would then be compared with the reference for all
            // points, so the check stops here.
            ASSERT_FALSE(list.addPoint(p.frequency, p.magnitude, p.qLeft, p.qRight,
                                       static_cast<EqualizerPointModel::PointType>(p.type), false)
                             .expired());
        }
        // The logarithmic list curve is what the device plays, not a walk:
        // the response tests hold it against scipy.
        EXPECT_TRUE(sameCurve(list.bins(), c.linear, 1e-9)) << "linear list curve";
    }
}

} // namespace modeltest

// The runtime and the OS seams report to the sink the deciding layer
// installed, and to nothing without one: they never log by themselves.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/log.h"
#include "platform/report.h"

namespace {

using Report = std::tuple<int, std::string, std::string>;
std::vector<Report> g_reports;

void keep(int level, const char* component, const char* text) { g_reports.emplace_back(level, component, text); }

TEST(Reports, ReachTheInstalledSinkWholeAndNothingElse) {
    std::vector<std::string> logged;
    auto previousObserver =
        platform::setLogObserver([&](int, std::string_view, std::string_view text) { logged.emplace_back(text); });
    g_reports.clear();
    const platform::ReportSink previous = platform::setReportSink(&keep);
    platform::report(3, "ThreadGroup", "group \"%s\": %llu message(s) lost", "networkGroup", 7ULL);
    const std::string longText(3000, 'x');  // beyond the reporter's own buffer
    platform::report(4, "NamedObject", "%s!", longText.c_str());
    platform::setReportSink(nullptr);
    platform::report(4, "NamedObject", "without a sink");
    platform::setReportSink(previous);
    platform::setLogObserver(std::move(previousObserver));

    EXPECT_EQ(g_reports, (std::vector<Report>{{3, "ThreadGroup", "group \"networkGroup\": 7 message(s) lost"},
                                              {4, "NamedObject", longText + "!"}}));
    EXPECT_TRUE(logged.empty()) << "a report was logged by the reporter: " << logged.front();
}

}  // namespace

// Compares what the driver's model reports (the machine tool's JSON) with what a
// fixture's facts.json says a parser must find: device, streaming interfaces
// with direction, terminal link and alternates (format, channels, sizes, rates,
// endpoints), and the entities the facts list (the report may hold more).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/usbaudio/json_value.h"

namespace ua::test {

inline void expectSameValue(const Json& facts, const Json& report, const std::string& where) {
    EXPECT_TRUE(facts == report) << where << ": facts " << facts.dump() << ", model " << report.dump();
}

// Every key of `facts` has the same value in `report`.
inline void expectMembersMatch(const Json& facts, const Json& report, const std::string& where) {
    for (const auto& [key, value] : facts.members()) {
        if (!value.isObject()) {
            expectSameValue(value, report[key], where + "." + key);
        } else if (report[key].isObject()) {
            expectMembersMatch(value, report[key], where + "." + key);
        } else {
            ADD_FAILURE() << where << "." << key << ": facts " << value.dump() << ", model " << report[key].dump();
        }
    }
}

inline void expectReportMatchesFacts(const Json& report, const Json& facts, const std::string& fixture) {
    ASSERT_TRUE(report.isObject()) << fixture << ": the report is no JSON object";
    const Json& device = report["device"];
    expectSameValue(facts["vendorId"], device["vendorId"], fixture + " vendorId");
    expectSameValue(facts["productId"], device["productId"], fixture + " productId");
    expectSameValue(facts["uacVersion"], device["uacVersion"], fixture + " uacVersion");

    const Json& wanted = facts["streamingInterfaces"];
    const Json& found = report["streamingInterfaces"];
    ASSERT_EQ(found.size(), wanted.size()) << fixture << " streaming interfaces";
    for (size_t i = 0; i < wanted.size(); ++i) {
        const Json& w = wanted[i];
        const Json& f = found[i];
        const std::string where = fixture + " interface " + std::to_string(w["interfaceNumber"].integer());
        for (const char* key : {"interfaceNumber", "direction", "terminalLink"}) {
            expectSameValue(w[key], f[key], where + " " + key);
        }
        ASSERT_EQ(f["alternates"].size(), w["alternates"].size()) << where << " alternates";
        for (size_t a = 0; a < w["alternates"].size(); ++a) {
            const Json& wa = w["alternates"][a];
            expectMembersMatch(wa, f["alternates"][a], where + " alternate " + std::to_string(wa["alternate"].integer()));
        }
    }

    const Json& entities = report["entities"];
    for (const Json& wantedEntity : facts["entities"].items()) {
        const Json* match = nullptr;
        for (const Json& e : entities.items()) {
            if (e["id"] == wantedEntity["id"]) match = &e;
        }
        const std::string where = fixture + " entity " + std::to_string(wantedEntity["id"].integer());
        if (match == nullptr) {
            ADD_FAILURE() << where << " is missing";
            continue;
        }
        expectMembersMatch(wantedEntity, *match, where);
    }
}

}  // namespace ua::test

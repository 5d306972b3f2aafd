// Building the children from the master's settings and handing them to the controller.
#include <gtest/gtest.h>

#include "master_fixture.h"

namespace {

// Keeps the list's order, so one comparison checks which children exist and where they stand.
std::vector<unsigned int> ids(const std::vector<std::shared_ptr<ZRVVDevice>>& list)
{
    std::vector<unsigned int> out;
    for (const auto& d : list) out.push_back(d->DataId());
    return out;
}

TEST(MasterConfig, ChildrenInSettingsOrder)
{
    KAVEX m;
    // The controller pointer is empty here: building children must work without one. The 100 given
    // as the master's id comes back below as the id of the rectifier child, whose section has no
    // "data_id".
    m.Init({}, 100, Json::Value());
    ASSERT_TRUE(m.InitSetting(fixture::json(
        R"({"acSetting":[{"data_id":5},{"data_id":6}],"dcSetting":[{"data_id":7}],"rcSetting":{"x":1}})")));
    const auto all = m.GetAllChildVDevices();
    EXPECT_EQ(ids(all), (std::vector<unsigned int>{5, 6, 7, 100}));
    EXPECT_EQ(all[0]->DeviceType(), "kavex-ac");
    EXPECT_EQ(all[2]->DeviceType(), "kavex-dc");
    EXPECT_EQ(all[3]->DeviceType(), "kavex-rc");
    EXPECT_EQ(m.DeviceType(), "kavex");
    EXPECT_EQ(m.BaudRate(), 9600);
    EXPECT_EQ(m.PortFlag(), 1);
}

TEST(MasterConfig, FindsChildrenById)
{
    KAVEX m;
    m.Init({}, 100, Json::Value());
    // Id 5 occurs twice among the AC panels and once more among the DC screens, so a lookup that
    // searched in another order or took the last match would return a different child.
    ASSERT_TRUE(m.InitSetting(fixture::json(
        R"({"acSetting":[{"data_id":5},{"data_id":5},{}],"dcSetting":[{"data_id":7},{"data_id":5}],"rcSetting":{}})")));
    EXPECT_EQ(m.GetChildVDevice(5), m.AcChildren()[0]);  // first in list order, AC before DC
    EXPECT_EQ(m.GetChildVDevice(7), m.DcChildren()[0]);
    EXPECT_EQ(m.GetChildVDevice(0), m.AcChildren()[2]);  // no "data_id": 0
    EXPECT_EQ(m.GetChildVDevice(100), nullptr);         // the rectifier child is never returned
    EXPECT_EQ(m.GetChildVDevice(999), nullptr);
}

TEST(MasterConfig, MissingOrWrongSections)
{
    struct Case {
        const char* json;
        bool ok;
        std::size_t ac, dc;
        bool rc;
    };
    // A failed InitSetting does not undo its work: with "rcSetting" missing or null it returns
    // false, but the AC and DC children built before that stay. A bad "version" is refused
    // earlier, before a child is made. A "dcSetting" that is an empty object counts as no screens,
    // not as an error.
    const Case cases[] = {
        {R"({"rcSetting":{}})", true, 0, 0, true},
        {R"({"acSetting":[],"dcSetting":{},"rcSetting":{}})", true, 0, 0, true},
        {R"({"acSetting":[{"data_id":1}],"dcSetting":[{"data_id":2}]})", false, 1, 1, false},
        {R"({"acSetting":[{"data_id":1}],"rcSetting":null})", false, 1, 0, false},
        {R"({"version":"zz","acSetting":[{"data_id":1}],"rcSetting":{}})", false, 0, 0, false},
    };
    for (const auto& c : cases) {
        KAVEX m;
        m.Init({}, 1, Json::Value());
        EXPECT_EQ(m.InitSetting(fixture::json(c.json)), c.ok) << c.json;
        EXPECT_EQ(m.AcChildren().size(), c.ac) << c.json;
        EXPECT_EQ(m.DcChildren().size(), c.dc) << c.json;
        EXPECT_EQ(m.RcChild() != nullptr, c.rc) << c.json;
    }
}

TEST(MasterConfig, SecondInitSettingAppendsAndReplacesTheRectifier)
{
    KAVEX m;
    m.Init({}, 1, Json::Value());
    const Json::Value s = fixture::json(R"({"acSetting":[{"data_id":5}],"dcSetting":[{"data_id":7}],"rcSetting":{}})");
    ASSERT_TRUE(m.InitSetting(s));
    const auto first_rc = m.RcChild();
    // The same settings again give two AC and two DC children with repeated ids, since the lists
    // are not cleared first. There is one rectifier slot, so its child is replaced by a new
    // object.
    ASSERT_TRUE(m.InitSetting(s));
    EXPECT_EQ(m.AcChildren().size(), 2U);
    EXPECT_EQ(m.DcChildren().size(), 2U);
    EXPECT_NE(m.RcChild(), first_rc);
}

TEST(MasterConfig, DataIdOfTheWrongTypeThrowsForTheCallerToReport)
{
    // An absent "data_id" reads as 0, but one that is present and can't be converted to unsigned,
    // such as -3 or "seven", throws out of InitSetting instead of returning false.
    for (const char* json : {R"({"acSetting":[{"data_id":-3}],"rcSetting":{}})",
                             R"({"dcSetting":[{"data_id":"seven"}],"rcSetting":{}})"}) {
        KAVEX m;
        m.Init({}, 1, Json::Value());
        EXPECT_THROW(m.InitSetting(fixture::json(json)), Json::LogicError) << json;
    }
}

TEST(MasterConfig, MasterHasNoValuesAndAcceptsAnyCache)
{
    KAVEX m;
    // No Init has run on this master, so these calls must work on a freshly constructed one. The
    // cache is accepted whatever it holds, even a null pointer with length -1, while reading a
    // value throws because the master has none.
    EXPECT_TRUE(m.LoadFromCache(reinterpret_cast<const unsigned char*>("xyz"), 3));
    EXPECT_TRUE(m.LoadFromCache(nullptr, -1));
    EXPECT_THROW(m.Get_Value(0, "ia"), std::out_of_range);
    m.RoundDone();
}

TEST(MasterConfig, ChildrenReportToTheMastersController)
{
    MasterFixture f;
    ASSERT_EQ(f.master->AcChildren().size(), 1U);
    // Logs through the child and looks in the controller given to the master, which shows that
    // Init and InitSetting passed it down.
    f.master->AcChildren()[0]->InfoLog("from child {}", 1);
    EXPECT_TRUE(f.ctrl->HasLog("from child 1"));
}

}  // namespace

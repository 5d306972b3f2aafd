// A KAVEX master wired to a recording controller, with every command it writes decoded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pmbus_frame.h"
#include "json_fixture.h"
#include "master/KAVEX.h"
#include "recording_controller.h"

struct MasterFixture {
    std::shared_ptr<RecordingController> ctrl = std::make_shared<RecordingController>();
    std::shared_ptr<KAVEX> master = std::make_shared<KAVEX>();
    std::vector<pmbus::Frame> sent;
    std::int64_t now_ms = 1000;

    explicit MasterFixture(const std::string& site = R"({"data_id":100,"acSetting":[{"data_id":101}],
        "dcSetting":[{"data_id":102}],"rcSetting":{}})")
        : site_(site)
    {
        Wire();
    }

    // A fresh master for the same site, as after a restart of the program.
    void Restart()
    {
        master = std::make_shared<KAVEX>();
        sent.clear();
        Wire();
    }

    void Wire()
    {
        const Json::Value setting = fixture::json(site_);
        master->Init(ctrl, setting["data_id"].asUInt(), setting);
        master->InitSetting(setting);
        master->SetClock([this] { return now_ms; });
        master->SetWriter([this](const unsigned char* d, unsigned n) {
            const std::string f(reinterpret_cast<const char*>(d), n);
            pmbus::Frame frame;
            EXPECT_EQ(pmbus::decode_body(f.data() + 1, f.size() - 2, frame), pmbus::FrameError::None);
            sent.push_back(frame);
            return static_cast<int>(n);
        });
    }

    std::string site_;

    // Feeds a reply from the unit with this group, return code and info.
    void Reply(unsigned char group, const std::vector<unsigned char>& info, unsigned char rtn = 0)
    {
        std::string f = pmbus::encode(master->ProtocolVersion(), master->Address(), group, rtn, info.data(), info.size());
        master->process(reinterpret_cast<unsigned char*>(f.data()), static_cast<unsigned>(f.size()));
    }

    // The last command as "group/type info", e.g. "40/41 FF".
    std::string Last() const { return sent.empty() ? std::string("none") : Describe(sent.back()); }

    static std::string Describe(const pmbus::Frame& f)
    {
        static const char* hex = "0123456789ABCDEF";
        std::string s;
        for (unsigned v : {unsigned(f.cid1), unsigned(f.cid2)}) {
            if (!s.empty()) s += '/';
            s += hex[v >> 4];
            s += hex[v & 15];
        }
        if (!f.info.empty()) s += ' ';
        for (unsigned v : f.info) {
            s += hex[v >> 4];
            s += hex[v & 15];
        }
        return s;
    }
};

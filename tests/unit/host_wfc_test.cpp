// The wfc's list as cells: each node's line with its number, caller, what
// it does for how long and its minutes; a paging node in white on red with
// its count-down and topic; a socket with no door as gone; the selection's
// marker; a long list scrolled to its selection; the missed pages; the
// ringing pages named above the keys.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/sysop/wfc.h"

namespace {

constexpr int64_t NOW = 1800000000;

std::string row_text(const host::Frame& f, int row) {
    return std::string(reinterpret_cast<const char*>(f.chars[row]), host::FRAME_COLUMNS);
}

host::WfcNode node(int number, const char* caller, host::NodeActivity a) {
    host::WfcNode n;
    n.name = "node" + std::to_string(number);
    n.known = true;
    n.state.node = number;
    n.state.caller = caller;
    n.state.minutes_left = 42;
    n.state.line = "tcp";
    n.state.activity = a;
    n.state.since = NOW - 65;
    return n;
}

TEST(HostWfc, OneLinePerNodeThePagingOneStandsOut) {
    host::WfcView v;
    v.dir = "/run/user/1000/sumbrel";
    v.nodes.push_back(node(1, "ALICE", host::NodeActivity::Menu));
    host::WfcNode paging = node(2, "BOB", host::NodeActivity::Paging);
    paging.state.since = NOW - 5;
    paging.state.page_ends = NOW + 35;
    paging.state.topic = "my modem";
    v.nodes.push_back(paging);
    host::WfcNode gone;
    gone.name = "node3";
    gone.gone = true;
    v.nodes.push_back(gone);
    v.nodes.push_back(node(4, "", host::NodeActivity::Waiting));
    v.selected = 0;
    v.missed.push_back({5, "CAROL", NOW - 600, "", "hangup"});
    host::Frame f = host::draw_wfc(v, NOW);

    const int first = host::WFC_FIRST_NODE_ROW;
    const struct {
        int row;
        const char* text;  // the line's start, from column 0
        uint8_t attr;      // every cell from column 1 on
    } rows[] = {
        {first + 0, "\x10" "1    ALICE                    menu 1:05                        42m   tcp", 0x70},
        {first + 1, " 2    BOB                      paging 0:05, 35 s left: my modem 42m   tcp",
         host::WFC_PAGING_ATTR},
        {first + 2, " ?    node3                    gone: no door answers", host::WFC_GONE_ATTR},
        {first + 3, " 4    -                        waiting for a caller             -     tcp", 0x07},
    };
    for (const auto& r : rows) {
        std::string want = r.text;
        EXPECT_EQ(row_text(f, r.row).substr(0, want.size()), want) << "row " << r.row;
        for (int c = 1; c < host::FRAME_COLUMNS; ++c) ASSERT_EQ(f.attrs[r.row][c], r.attr) << r.row << "," << c;
    }
    bool missed = false;
    for (int row = first; row < host::FRAME_ROWS; ++row)
        if (row_text(f, row).find("node 5   CAROL") != std::string::npos) missed = row_text(f, row).find("hangup") != std::string::npos;
    EXPECT_TRUE(missed);
    // However long the list, the page is named above the keys.
    const int ringing = host::FRAME_ROWS - 2;
    EXPECT_EQ(row_text(f, ringing).substr(0, 30), " Ringing: node 2 35 s   A answ");
    EXPECT_EQ(f.attrs[ringing][5], host::WFC_PAGING_ATTR);
}

TEST(HostWfc, ALongListScrollsToItsSelection) {
    host::WfcView v;
    for (int i = 1; i <= 20; ++i) v.nodes.push_back(node(i, "CALLER", host::NodeActivity::Menu));
    v.selected = 15;  // node 16
    host::Frame f = host::draw_wfc(v, NOW);
    const int last = host::WFC_FIRST_NODE_ROW + host::WFC_NODE_ROWS - 1;
    EXPECT_EQ(row_text(f, last).substr(0, 3), "\x10" "16");
    EXPECT_EQ(row_text(f, host::WFC_FIRST_NODE_ROW).substr(0, 3), " 5 ");
    EXPECT_NE(row_text(f, last + 1).find("+4 more"), std::string::npos) << row_text(f, last + 1);
}

}  // namespace

// The frozen body and the key: what every send of a queue row carries unchanged.
#include "render/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "render/cmd.hpp"
#include "render/queue.hpp"

namespace vlx::render {
namespace {

using nlohmann::json;

// Sets neither render type, gamma nor cached assets, so those body members come from
// RenderPayload's defaults unless a case sets them. The project prefix is set, yet no body expects
// it.
RenderPayload payload_of(DccKind dcc) {
  RenderPayload p;
  p.scene_path = "users/42/p/scene";
  p.project_prefix = "users/42/p/";
  p.dcc = dcc;
  p.render_priority = 20;
  p.frame_per_task = 4;
  p.job_gcpu = "gpu";
  p.software = "sw";
  p.renderer = "r";
  p.output_name = "out.exr";
  return p;
}

TEST(RenderPayloadBody, MembersPerDccAndExtras) {
  struct Case {
    std::string name;
    RenderPayload payload;
    json expected_members;  // the members beside the eight every body has
  };
  auto max_plain = payload_of(DccKind::Max3ds);
  auto max_gamma = payload_of(DccKind::Max3ds);
  max_gamma.gamma_correction = true;
  max_gamma.output_gamma = 2.2;
  max_gamma.render_type = "still";
  // Copied after max_gamma is complete, so the two differ in output_gamma alone. JSON has no NaN,
  // and the body is expected to hold null there.
  auto max_nan = max_gamma;
  max_nan.output_gamma = std::numeric_limits<double>::quiet_NaN();
  auto maya = payload_of(DccKind::Maya);
  maya.render_type = "still";
  maya.gamma_correction = true;
  maya.input_gamma = 2.2;
  auto extras = payload_of(DccKind::Houdini);
  // Two of these names are already body members and lose: 20 stays, not 30. The third gets through
  // because the typed job_gcpu is written as rendering_processor, so the body carries "gpu" and
  // "cpu" under different names.
  extras.extra = {{"render_priority", 30}, {"job_gcpu", "cpu"}, {"scene_path", "elsewhere"}};
  const Case cases[] = {
      {"3ds Max without type or gamma", max_plain, {{"type", "animation"}, {"gamma_correction", false}}},
      {"3ds Max with gamma", max_gamma,
       {{"type", "still"}, {"gamma_correction", true}, {"input_gamma", 1.0}, {"output_gamma", 2.2}}},
      {"3ds Max with a gamma JSON cannot carry", max_nan,
       {{"type", "still"}, {"gamma_correction", true}, {"input_gamma", 1.0}, {"output_gamma", nullptr}}},
      {"Maya never carries the 3ds Max members", maya, json::object()},
      {"extras never replace a typed member", extras, {{"job_gcpu", "cpu"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json expected = {{"scene_path", "users/42/p/scene"}, {"render_priority", 20}, {"rendering_processor", "gpu"},
                     {"software_version", "sw"},          {"engine_version", "r"},  {"frame_per_task", 4},
                     {"render_output_file", "out.exr"},   {"use_cache_assets", true}};
    expected.update(c.expected_members);
    // This compares members whatever their order, and 1 would equal 1.0. Only the text comparison
    // below pins the exact bytes.
    EXPECT_EQ(c.payload.to_json(), expected);
  }
  // Compact, keys in byte order, 1.0 written as a float.
  EXPECT_EQ(frozen_body(max_gamma),
            R"({"engine_version":"r","frame_per_task":4,"gamma_correction":true,"input_gamma":1.0,)"
            R"("output_gamma":2.2,"render_output_file":"out.exr","render_priority":20,"rendering_processor":"gpu",)"
            R"("scene_path":"users/42/p/scene","software_version":"sw","type":"still","use_cache_assets":true})");
}

TEST(RenderPayloadBody, RoutesOnlyForTheFiveDccs) {
  EXPECT_EQ(render_route(dcc_text(DccKind::Max3ds)), "/render/create/simple/3dsmax");
  EXPECT_EQ(render_route(dcc_text(DccKind::Blender)), "/render/create/plugin/blend");
  EXPECT_EQ(render_route(dcc_text(DccKind::Houdini)), "/render/create/plugin/houdini");
  // The whole text must match: other letter case, a trailing blank or an appended path gets no
  // route, so a row's dcc text cannot lead a send to another endpoint.
  for (std::string_view other : {"", "Maya", "blender", "maya/../../auth", "c4d "}) {
    EXPECT_FALSE(render_route(other)) << other;
  }
}

TEST(RenderKeys, FormAndCount) {
  std::set<std::string> keys;
  std::string previous;
  for (int i = 0; i < 50; ++i) {
    const std::string key = new_render_idempotency_key();
    // 32 characters, a dash and 16 hex digits make 49.
    ASSERT_EQ(key.size(), 49u) << key;
    EXPECT_EQ(key[32], '-');
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef-"), std::string::npos) << key;
    // The part after the dash is a hex counter that rises by one per key, so this holds only while
    // nothing else draws keys during the loop. The first key has no predecessor.
    if (!previous.empty()) {
      EXPECT_EQ(std::stoull(key.substr(33), nullptr, 16), std::stoull(previous.substr(33), nullptr, 16) + 1);
    }
    previous = key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(RenderKeys, UuidsAndQcMemberNames) {
  for (std::string_view yes : {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"}) {
    EXPECT_TRUE(is_uuid(yes)) << yes;
  }
  // Among these, one is a digit short, one has the right 36 characters but lacks the first dash,
  // one ends in a non-hex letter and one has a character too many.
  for (std::string_view no : {"", "scene-1a2b3c4d", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5", "0f8e2a4c1b3d-4e5f-8a9b-0c1d2e3f4a5b0",
                              "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5g", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b-"}) {
    EXPECT_FALSE(is_uuid(no)) << no;
  }
  EXPECT_EQ(canonical_job_id("12"), 12);
  EXPECT_EQ(canonical_job_id("-5"), -5);
  // A number passes only in the spelling it would be printed with, so "012" is not 12. The long
  // one is one above the largest signed 64-bit value.
  for (std::string name : {"012", "+12", "-0", "12 ", "", "9223372036854775808", "1e3"}) {
    EXPECT_FALSE(canonical_job_id(name)) << name;
  }
}

}  // namespace
}  // namespace vlx::render

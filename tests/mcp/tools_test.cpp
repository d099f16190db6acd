// The MCP tool table in process: the catalogue and the dispatch of every tool.
#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/gif_reader.hpp"
#include "support/process.hpp"

namespace velmora::mcp {
namespace {

namespace fs = std::filesystem;

class Tools : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  base::Outcome<std::string> call_with(std::optional<Value> params) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, call_tool(session_, std::move(params)), asio::use_future);
    ctx.run();
    return f.get();
  }
  base::Outcome<std::string> call(const std::string& name, Value arguments = Value::object()) {
    return call_with(Value{{"name", name}, {"arguments", std::move(arguments)}});
  }
  std::string text(const std::string& name, Value arguments = Value::object()) {
    const auto outcome = call(name, std::move(arguments));
    EXPECT_TRUE(outcome.has_value()) << name << ": " << outcome.error();
    return outcome.has_value() ? outcome.value() : "";
  }

  std::shared_ptr<source::RecorderState> recorder_ = std::make_shared<source::RecorderState>();
  studio::Session session_{recorder_};
  std::string dir_;
};

TEST_F(Tools, CatalogueOrderAndRequiredMembers) {
  const Value& tools = list_tools().at("tools");
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.at("name").get<std::string>());
    EXPECT_EQ(t.size(), 3u) << t.dump();
    EXPECT_TRUE(t.at("description").is_string());
    EXPECT_EQ(t.at("inputSchema").at("type"), "object");
    EXPECT_TRUE(t.at("inputSchema").at("properties").is_object());
    EXPECT_EQ(t.at("inputSchema").contains("required"), names.back() == "simulate_click") << names.back();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"start_recording", "simulate_click", "stop_recording_and_render",
                                             "capture_snapshot", "list_presets", "studio_status"}));
  EXPECT_EQ(tools.at(1).at("inputSchema").at("required"), Value::array({"x", "y"}));
  EXPECT_EQ(tools.at(2).at("inputSchema").at("properties").at("output_file").dump(),
            R"json({"description":"Path to save output GIF (e.g. demo.gif)","type":"string"})json");
  // Every listed name is dispatched (none falls through to the unknown-tool failure).
  for (const auto& name : names) {
    const auto outcome = call(name, Value{{"output_file", dir_ + "/" + name + ".out.gif"}});
    EXPECT_EQ(outcome.has_value() ? std::string::npos : outcome.error().find("Unknown tool"), std::string::npos) << name;
  }
}

TEST_F(Tools, EachToolWithItsDefaults) {
  EXPECT_EQ(text("studio_status"),
            "{\n  \"auto_zoom\": \"Cubic-Bezier Adaptive Kinematics\",\n  \"compositor\": \"Anti-Aliased Studio "
            "Canvas Engine\",\n  \"engine\": \"DirectX 60FPS Native Frame Buffer\",\n  \"is_recording\": false\n}");
  EXPECT_EQ(text("start_recording"), "Recording started. Cursor tracking and frame buffer active.");
  EXPECT_TRUE(recorder_->is_recording());
  EXPECT_NE(text("studio_status").find("\"is_recording\": true"), std::string::npos);
  EXPECT_EQ(text("simulate_click", Value{{"x", 100}, {"y", 50.25}}),
            "Click registered at (100.0, 50.2) for dynamic auto-zoom focus");
  EXPECT_EQ(text("simulate_click", Value::array({1, 2})),
            "Click registered at (640.0, 360.0) for dynamic auto-zoom focus");

  // The two tools fall back to different themes for a name they do not know exactly.
  const std::string gif = dir_ + "/demo.gif";
  const std::string rendered = text("stop_recording_and_render", Value{{"theme", "tokyodark"}, {"output_file", gif}});
  EXPECT_EQ(rendered, "Studio demo rendered successfully! Saved: " + gif + " (10 frames, " +
                          std::to_string(fs::file_size(gif)) + " bytes, theme: CyberNeon)");
  EXPECT_FALSE(recorder_->is_recording());
  EXPECT_EQ(testing::decode_gif(gif).frames.size(), 10u);
  const std::string png = dir_ + "/shot.png";
  const std::string captured = text("capture_snapshot", Value{{"theme", "tokyodark"}, {"output_file", png}});
  EXPECT_EQ(captured, "Studio snapshot captured with EmeraldGold gradient! Saved: " + png + " (" +
                std::to_string(fs::file_size(png)) + " bytes)");
  EXPECT_EQ(text("capture_snapshot", Value{{"theme", "SunsetRose"}, {"output_file", png}}).substr(0, 41),
            "Studio snapshot captured with SunsetRose ");

  const std::string presets = text("list_presets");
  EXPECT_EQ(presets.rfind("{\n  \"aspect_ratios\": [\n    \"16:9 (Landscape)\",", 0), 0u) << presets;
  EXPECT_NE(presets.find("\"default_corner_radius\": 16,\n  \"default_padding\": 48,"), std::string::npos);
  EXPECT_EQ(text("list_presets"), presets);
}

TEST_F(Tools, FailuresCarryTheirText) {
  struct Case {
    std::optional<Value> params;
    std::string error;
  } cases[] = {
      {Value{{"name", "Start_Recording"}}, "Unknown tool: Start_Recording"},
      {Value{{"arguments", Value::object()}}, "Unknown tool: "},
      {Value{{"name", 5}}, "Unknown tool: "},
      {Value::array({"start_recording"}), "Unknown tool: "},
      {std::nullopt, "Unknown tool: "},
  };
  for (const auto& c : cases) {
    const auto outcome = call_with(c.params);
    ASSERT_FALSE(outcome.has_value()) << (c.params ? c.params->dump() : "(none)");
    EXPECT_EQ(outcome.error(), c.error);
  }
  EXPECT_FALSE(recorder_->is_recording());

  const std::string missing = dir_ + "/no/such/dir/x.gif";
  const auto render = call("stop_recording_and_render", Value{{"output_file", missing}});
  ASSERT_FALSE(render.has_value());
  EXPECT_EQ(render.error().rfind("Failed to create output file " + missing + ": ", 0), 0u) << render.error();
  const auto snapshot = call("capture_snapshot", Value{{"output_file", dir_ + "/shot"}});
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().rfind("Failed to save image", 0), 0u) << snapshot.error();
}

}  // namespace
}  // namespace velmora::mcp

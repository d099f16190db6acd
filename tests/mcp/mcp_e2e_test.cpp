// MCP sessions through the real binary over pipes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "json/reader.hpp"
#include "support/gif_reader.hpp"
#include "support/process.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

const std::string kHandshake =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2024-11-05\","
    "\"serverInfo\":{\"name\":\"velmora-mcp\",\"version\":\"1.0.0\"}}}";

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string call(int id, const std::string& tool, const std::string& arguments = "{}") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool + "\",\"arguments\":" + arguments + "}}\n";
}

std::string text_of(const std::string& line) {
  const auto v = json::parse(line);
  return v.at("result").at("content").at(0).at("text").get<std::string>();
}

class McpSession : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  ProcessResult session(const std::string& input) {
    RunOptions o;
    o.stdin_data = input;
    o.working_dir = dir_;
    return run_velmora({"mcp"}, o);
  }
  std::string dir_;
};

TEST_F(McpSession, HandshakeListAndProtocolErrors) {
  const auto r = session(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-01-01\"}}\r\n"
      "\n   \t\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"1.0\",\"id\":\"a\",\"method\":\"tools/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2.5,\"method\":\"Initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1e2,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"resources/list\"}\n"
      "{}\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/list\"}]\n"
      "{\"jsonrpc\":\"2.0\",\"id\":-3,\"method\":\"tools/call\",\"params\":{\"name\":\"Start_Recording\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":[1]}\n"
      "\xff\xfe\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"initialize\"}");
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0], kHandshake);
  const auto tools = json::parse(lines[1]);
  EXPECT_EQ(tools.at("id"), "a");
  std::vector<std::string> names;
  for (const auto& t : tools.at("result").at("tools")) {
    names.push_back(t.at("name"));
    EXPECT_EQ(t.at("inputSchema").contains("required"), t.at("name") == "simulate_click");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"start_recording", "simulate_click", "stop_recording_and_render",
                                             "capture_snapshot", "list_presets", "studio_status"}));
  EXPECT_EQ(lines[2], "{\"jsonrpc\":\"2.0\",\"id\":2.5,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}");
  EXPECT_EQ(lines[3], "{\"jsonrpc\":\"2.0\",\"id\":100.0,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}");
  EXPECT_EQ(lines[4], "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}");
  EXPECT_EQ(lines[5], "{\"error\":{\"code\":-32700,\"message\":\"Parse error: missing field `jsonrpc` at line 1 column 2\"},\"id\":null,\"jsonrpc\":\"2.0\"}");
  EXPECT_NE(lines[6].find("\"code\":-32700"), std::string::npos);
  EXPECT_EQ(lines[7], "{\"jsonrpc\":\"2.0\",\"id\":-3,\"error\":{\"code\":-32603,\"message\":\"Unknown tool: Start_Recording\"}}");
  EXPECT_EQ(lines[8], "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32603,\"message\":\"Unknown tool: \"}}");
  EXPECT_EQ(lines[9], "{\"error\":{\"code\":-32700,\"message\":\"Parse error: invalid UTF-8\"},\"id\":null,\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(lines[10], "{\"jsonrpc\":\"2.0\",\"id\":5," + kHandshake.substr(kHandshake.find("\"result\"")));
}

TEST_F(McpSession, RecordClickRenderAndSnapshot) {
  const auto r = session(call(1, "studio_status") + call(2, "start_recording") + call(3, "studio_status") +
                         call(4, "simulate_click", "{\"x\":100,\"y\":50.25}") + call(5, "simulate_click") +
                         call(6, "simulate_click", "{\"x\":\"7\",\"y\":100.26}") +
                         call(7, "stop_recording_and_render", "{\"theme\":\"tokyodark\",\"output_file\":\"out.gif\"}") +
                         call(8, "capture_snapshot", "{\"theme\":\"tokyodark\",\"output_file\":\"snap.png\"}") +
                         call(9, "capture_snapshot", "{\"theme\":5,\"output_file\":[1]}") +
                         call(10, "stop_recording_and_render", "{\"theme\":\"SunsetRose\",\"output_file\":\"none/x.gif\"}") +
                         call(11, "capture_snapshot", "{\"output_file\":\"shot\"}") + call(12, "list_presets") +
                         call(13, "list_presets"));
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 13u) << r.out;
  EXPECT_EQ(text_of(lines[0]),
            "{\n  \"auto_zoom\": \"Cubic-Bezier Adaptive Kinematics\",\n  \"compositor\": \"Anti-Aliased Studio Canvas Engine\",\n"
            "  \"engine\": \"DirectX 60FPS Native Frame Buffer\",\n  \"is_recording\": false\n}");
  EXPECT_EQ(text_of(lines[1]), "Recording started. Cursor tracking and frame buffer active.");
  EXPECT_NE(text_of(lines[2]).find("\"is_recording\": true"), std::string::npos);
  EXPECT_EQ(text_of(lines[3]), "Click registered at (100.0, 50.2) for dynamic auto-zoom focus");
  EXPECT_EQ(text_of(lines[4]), "Click registered at (640.0, 360.0) for dynamic auto-zoom focus");
  EXPECT_EQ(text_of(lines[5]), "Click registered at (640.0, 100.3) for dynamic auto-zoom focus");
  const std::string gif = dir_ + "/out.gif";
  ASSERT_TRUE(fs::exists(gif));
  EXPECT_EQ(text_of(lines[6]), "Studio demo rendered successfully! Saved: out.gif (10 frames, " +
                                   std::to_string(fs::file_size(gif)) + " bytes, theme: CyberNeon)");
  EXPECT_EQ(decode_gif(gif).frames.size(), 10u);
  EXPECT_EQ(text_of(lines[7]), "Studio snapshot captured with EmeraldGold gradient! Saved: snap.png (" +
                                   std::to_string(fs::file_size(dir_ + "/snap.png")) + " bytes)");
  EXPECT_EQ(text_of(lines[8]), "Studio snapshot captured with EmeraldGold gradient! Saved: studio_snapshot.png (" +
                                   std::to_string(fs::file_size(dir_ + "/studio_snapshot.png")) + " bytes)");
  const auto failed = json::parse(lines[9]);
  EXPECT_EQ(failed.at("id"), 10);
  EXPECT_EQ(failed.at("error").at("code"), -32603);
  EXPECT_EQ(failed.at("error").at("message"), "Failed to create output file none/x.gif: No such file or directory");
  EXPECT_EQ(json::parse(lines[10]).at("error").at("message").get<std::string>().rfind("Failed to save image shot: ", 0), 0u);
  const std::string presets = text_of(lines[11]);
  EXPECT_EQ(presets, text_of(lines[12]));
  EXPECT_EQ(presets.rfind("{\n  \"aspect_ratios\": [\n    \"16:9 (Landscape)\",\n", 0), 0u) << presets;
  EXPECT_NE(presets.find("      \"description\": \"Velmora Luxury Gold & Emerald\",\n      \"name\": \"EmeraldGold\"\n"), std::string::npos);
  EXPECT_NE(presets.find("  \"default_corner_radius\": 16,\n  \"default_padding\": 48,\n"), std::string::npos);
  // The raw answer line carries the document's line feeds as escapes.
  EXPECT_NE(lines[11].find("{\\n  \\\"aspect_ratios\\\""), std::string::npos);
}

TEST_F(McpSession, RenderWithoutStartUsesTheNeverStartedRecording) {
  const auto r = session(call(1, "stop_recording_and_render"));
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(text_of(lines[0]).find("Saved: studio_demo.gif (45 frames, "), std::string::npos);
  EXPECT_NE(text_of(lines[0]).find("theme: CyberNeon)"), std::string::npos);
}

TEST_F(McpSession, NotificationsAreHandledButNotAnswered) {
  const auto r = session("{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"start_recording\"}}\n" +
                         call(2, "studio_status"));
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(text_of(lines[0]).find("\"is_recording\": true"), std::string::npos);
}

TEST_F(McpSession, EmptyInputEndsSilently) {
  const auto r = session("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
}


std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

json::Value error_of(const std::string& line) { return json::parse(line).at("error"); }

TEST_F(McpSession, OutputPathWithNulByteIsRefused) {
  std::ofstream(dir_ + "/a") << "keep";
  const auto r = session(call(1, "stop_recording_and_render", "{\"output_file\":\"a\\u0000b.gif\"}") +
                         call(2, "capture_snapshot", "{\"output_file\":\"a\\u0000b.png\"}"));
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const std::string nul(1, '\0');
  EXPECT_EQ(error_of(lines[0]).at("code"), -32603);
  EXPECT_EQ(error_of(lines[0]).at("message"), "Failed to create output file a" + nul + "b.gif: the path contains a NUL byte");
  EXPECT_EQ(error_of(lines[1]).at("code"), -32603);
  EXPECT_EQ(error_of(lines[1]).at("message"), "Failed to save image a" + nul + "b.png: the path contains a NUL byte");
  EXPECT_EQ(read_file(dir_ + "/a"), "keep");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a"}));
}

// Standard output carries the protocol: no tool may write a file into it, whether it is a
// pipe or a regular file, named as /dev/stdout or by the file's own name.
TEST_F(McpSession, OwnStandardOutputIsRefusedAsOutput) {
  const std::string gif_error =
      "Failed to create output file /dev/stdout: the path names this process's own standard output";
  const auto piped = session(call(1, "start_recording") +
                             call(2, "stop_recording_and_render", "{\"output_file\":\"/dev/stdout\"}") +
                             call(3, "studio_status"));
  auto lines = lines_of(piped.out);
  ASSERT_EQ(lines.size(), 3u) << piped.out.substr(0, 2000);
  EXPECT_EQ(error_of(lines[1]).at("code"), -32603);
  EXPECT_EQ(error_of(lines[1]).at("message"), gif_error);
  // The recording was stopped before the render failed.
  EXPECT_NE(text_of(lines[2]).find("\"is_recording\": false"), std::string::npos);

  RunOptions o;
  o.working_dir = dir_;
  // Named like a picture, so that the snapshot gets as far as opening it.
  o.stdout_path = dir_ + "/answers.png";
  o.stdin_data = call(1, "studio_status") + call(2, "stop_recording_and_render", "{\"output_file\":\"/dev/stdout\"}") +
                 call(3, "capture_snapshot", "{\"output_file\":\"answers.png\"}");
  ASSERT_EQ(run_velmora({"mcp"}, o).exit_code, 0);
  lines = lines_of(read_file(dir_ + "/answers.png"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(text_of(lines[0]).find("\"is_recording\": false"), std::string::npos);
  EXPECT_EQ(error_of(lines[1]).at("message"), gif_error);
  EXPECT_EQ(error_of(lines[2]).at("message"),
            "Failed to save image answers.png: the path names this process's own standard output");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"answers.png"}));
}

TEST_F(McpSession, GoesOnAnsweringWhenStandardOutputHasNoReader) {
  {
    ChildProcess server({"mcp"}, dir_, true);
    server.close_output();
    // The first answer already fails to be written; the next request must still be served.
    EXPECT_TRUE(server.write_input("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"));
    EXPECT_TRUE(server.write_input(call(2, "list_presets")));
    EXPECT_TRUE(server.write_input(call(3, "capture_snapshot", "{\"output_file\":\"after.png\"}")));
    server.close_input();
    const auto code = server.wait_for_exit(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  EXPECT_TRUE(fs::exists(dir_ + "/after.png"));
}

// Resident set size of a running process, in KiB (Linux).
std::size_t resident_kib(int pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST_F(McpSession, GivesBackTheBufferOfAnUnusuallyLongLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
  ChildProcess server({"mcp"}, dir_, true);
  const auto ping = [&](int id, const std::string& params) {
    const std::string method_not_found = ",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}";
    EXPECT_TRUE(server.write_input("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                                   ",\"method\":\"ping\",\"params\":\"" + params + "\"}\n"));
    EXPECT_EQ(server.read_line(std::chrono::seconds(60)),
              "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + method_not_found);
  };
  ping(1, "");
  const std::size_t before = resident_kib(server.pid());
  ASSERT_GT(before, 0u);
  ping(2, std::string(std::size_t{64} << 20, 'a'));
  // The buffer is given back before the next line is read; its answer shows that has happened.
  ping(3, "");
  const std::size_t after = resident_kib(server.pid());
  EXPECT_LT(after, before + (std::size_t{16} << 10)) << "resident KiB before and after a 64 MiB line: " << before;
  server.close_input();
  EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace velmora::testing

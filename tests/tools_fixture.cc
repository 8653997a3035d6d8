#include "tests/tools_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/morla_data.h"
#include "tests/tool_output.h"

namespace morla_test {

int ListenOnLoopback(int backlog, int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

std::string RegisterFileText(const std::map<int, uint16_t>& registers) {
  std::string text = "# test unit\n\n";
  for (const auto& [reg, value] : registers) {
    text += std::to_string(reg) + " = " + std::to_string(value) + "   # register " +
            std::to_string(reg) + "\n";
  }
  return text;
}

void ExpectUnitDocument(const Json::Value& document, const std::string& name) {
  ASSERT_TRUE(document.isObject()) << name << ": no document";
  struct Member {
    const char* key;
    Json::Value value;
  };
  const Member members[] = {
      {"软件版本", 12.0},
      {"1#回风温度", 25.299999237060547},
      {"1#回风湿度", 45.20000076293945},
      {"1#冷凝温度", 30.100000381469727},
      {"冷热通道压差", 1.7000000476837158},
      {"机组总能耗高地址", 0.0010000000474974513},
      {"机组总能耗低地址", 0.5},
      {"温度设定点", 23.5},
      {"加湿设定点", 45.0},
      {"内风机运行时间", 65535.0},
      {"喷雾模块泵出口压力", 9.0},
      {"监控开关机", "关机"},
      {"S1开关/触头状态", "合闸"},
      {"S2开关/触头状态", "无效值"},
      {"主电选择", "S2"},
      {"回风高温告警", "告警"},
      {"烟感告警", "告警"},
      {"回风低温告警", "正常"},
  };
  for (const Member& m : members) {
    EXPECT_EQ(document[m.key], m.value) << name << ": " << m.key;
  }
  EXPECT_TRUE(document["AlertArray"]["回风高温告警"].asBool()) << name;
  EXPECT_FALSE(document["AlertArray"]["回风低温告警"].asBool()) << name;
  EXPECT_EQ(document.size(), 352u) << name;
}

void ExpectRefusal(const ToolRun& run, const std::string& tool, int status,
                   const std::string& error, const std::string& name) {
  EXPECT_EQ(run.status, status) << name << ": " << run.err;
  EXPECT_EQ(run.err.rfind(tool + ": ", 0), 0u) << name << ": " << run.err;
  EXPECT_NE(run.err.find(error), std::string::npos) << name << ": " << run.err;
  EXPECT_EQ(CountOf(run.err, "\n"), 1) << name << ": " << run.err;
}

std::string BlockList() {
  std::string list;
  for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
    if (!list.empty()) list += ",";
    list += std::to_string(b.first) + ":" + std::to_string(b.count);
  }
  return list;
}

}  // namespace morla_test

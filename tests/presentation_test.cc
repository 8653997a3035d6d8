// The signal and alarm catalogues, the data document and its text, the document's rebuild rules
// and the value query.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/poll_cycle.h"
#include "common/compact_json.h"
#include "common/morla_data.h"
#include "control/commands.h"
#include "presentation/alarm_catalogue.h"
#include "presentation/analog_catalogue.h"
#include "presentation/document.h"
#include "presentation/signal_rows.h"
#include "presentation/status_catalogue.h"
#include "speed/name_order.h"
#include "tests/fake_host.h"

// The C library's local-time conversion, failing while the flag is set: the clock of the value
// query that cannot be converted. Defined in the test program, it stands in for the C library's
// for the module's code linked into it.
namespace morla_test {
namespace {
std::atomic<bool> local_time_fails{false};
}  // namespace
}  // namespace morla_test

extern "C" struct tm* localtime_r(const time_t* time, struct tm* result) noexcept {
  if (morla_test::local_time_fails) {
    errno = EOVERFLOW;
    return nullptr;
  }
  using Function = struct tm* (*)(const time_t*, struct tm*);
  static const Function library = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "localtime_r"));
  return library(time, result);
}

namespace morla_test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using boost::posix_time::seconds;

void SetWord(MORLA_Data_t& image, int block, int reg, uint16_t word) {
  const int offset = morla::RecordOffset(block, reg);
  ASSERT_GE(offset, 0) << "register " << reg << " in block " << block;
  std::memcpy(reinterpret_cast<unsigned char*>(&image) + offset, &word, sizeof word);
}

std::unique_ptr<MORLA_Data_t> ZeroImage() {
  auto image = std::make_unique<MORLA_Data_t>();
  std::memset(image.get(), 0, sizeof *image);
  return image;
}

// ---------------------------------------------------------------------------------------------
// Catalogues

TEST(CatalogueTest, RowCountsAndDistinctNames) {
  EXPECT_EQ(std::size(morla::kAnalogSignals), 87u);
  EXPECT_EQ(std::size(morla::kStatusNumbers), 43u);
  EXPECT_EQ(std::size(morla::kStatusTexts), 24u);
  EXPECT_EQ(std::size(morla::kAlarmCatalogue), 196u);

  // Every signal and alarm is one top-level member, next to "AlertArray" and "更新时间".
  std::set<std::string> names = {"AlertArray", "更新时间"};
  for (const auto& row : morla::kAnalogSignals) {
    EXPECT_TRUE(names.insert(row.key).second) << row.key;
  }
  for (const auto& row : morla::kStatusNumbers) {
    EXPECT_TRUE(names.insert(row.key).second) << row.key;
  }
  for (const auto& row : morla::kStatusTexts) {
    EXPECT_TRUE(names.insert(row.key).second) << row.key;
  }
  for (const auto& row : morla::kAlarmCatalogue) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
  EXPECT_EQ(names.size(), 352u);
}

TEST(CatalogueTest, EachRegisterFeedsOneMemberFromInsideItsBlock) {
  // Registers held twice: the copy each one is published from.
  struct Copy {
    int reg, block;
  };
  const Copy copies[] = {{287, 287}, {288, 287}, {289, 287}, {290, 287},
                         {291, 287}, {292, 287}, {293, 287}, {295, 283}};
  std::set<int> registers;
  auto check = [&](const char* key, int block, int reg) {
    EXPECT_GE(morla::RecordOffset(block, reg), 0) << key << ": " << reg << " not in " << block;
    EXPECT_TRUE(registers.insert(reg).second) << key << ": register " << reg << " used twice";
    int holders = 0;
    for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
      if (reg >= b.first && reg < b.first + b.count) ++holders;
    }
    if (holders > 1) {
      bool listed = false;
      for (const Copy& c : copies) {
        if (c.reg == reg) {
          listed = true;
          EXPECT_EQ(block, c.block) << key << ": wrong copy of register " << reg;
        }
      }
      EXPECT_TRUE(listed) << key << ": register " << reg << " is held twice";
    }
  };
  for (const auto& row : morla::kAnalogSignals) check(row.key, row.block, row.reg);
  for (const auto& row : morla::kStatusNumbers) check(row.key, row.block, row.reg);
  for (const auto& row : morla::kStatusTexts) check(row.key, row.block, row.reg);
  for (const auto& block : morla::kAlarmBlocks) {
    for (int i = block.first_row; i < block.first_row + block.rows; ++i) {
      const morla::AlarmRow& row = morla::kAlarmCatalogue[i];
      check(row.name, block.first, row.reg);
    }
  }
  EXPECT_EQ(registers.size(), 87u + 67u + 196u);
}

TEST(CatalogueTest, DivisorsAndTextSets) {
  for (const auto& row : morla::kAnalogSignals) {
    EXPECT_TRUE(row.divisor == 0 || row.divisor == 10 || row.divisor == 100 || row.divisor == 1000)
        << row.key;
  }
  for (const auto& row : morla::kStatusNumbers) {
    EXPECT_TRUE(row.divisor == 0 || row.divisor == 10) << row.key;
  }
  for (const auto& row : morla::kStatusTexts) {
    std::set<uint16_t> raws;
    for (int i = 0; i < row.texts->count; ++i) {
      EXPECT_TRUE(raws.insert(row.texts->texts[i].raw).second) << row.key;
      EXPECT_STRNE(row.texts->texts[i].text, morla::kInvalidValueText) << row.key;
    }
  }
}

TEST(CatalogueTest, AlarmsInEvaluationOrder) {
  struct Block {
    int first, step, rows;
  };
  const Block blocks[] = {{1280, 20, 83}, {1406, 21, 78}, {1530, 22, 35}};
  ASSERT_EQ(std::size(morla::kAlarmBlocks), std::size(blocks));
  int index = 0;
  for (std::size_t b = 0; b < std::size(blocks); ++b) {
    const morla::AlarmBlock& block = morla::kAlarmBlocks[b];
    EXPECT_EQ(block.first, blocks[b].first) << "alarm block " << b;
    EXPECT_EQ(block.rows, blocks[b].rows) << "alarm block " << b;
    EXPECT_EQ(block.first_row, index) << "alarm block " << b;
    ASSERT_NE(morla::BlockStartingAt(block.first), nullptr) << "alarm block " << b;
    EXPECT_EQ(morla::StepOfBlock(*morla::BlockStartingAt(block.first)), blocks[b].step)
        << "alarm block " << b;
    index += block.rows;
  }
  EXPECT_EQ(index, 196);

  // Orders count 1 to 196; registers rise except that 1494 follows 1499 and 1500.
  for (int i = 0; i < morla::kAlarmCount; ++i) {
    const morla::AlarmRow& row = morla::kAlarmCatalogue[i];
    EXPECT_EQ(row.order, i + 1) << row.name;
    if (i == 0) continue;
    const int previous = morla::kAlarmCatalogue[i - 1].reg;
    if (row.reg == 1494) {
      EXPECT_EQ(previous, 1500) << row.name;
      EXPECT_EQ(morla::kAlarmCatalogue[i - 2].reg, 1499) << row.name;
      EXPECT_EQ(row.order, 142) << row.name;
    } else if (previous == 1494) {
      EXPECT_GT(row.reg, 1500) << row.name;
    } else {
      EXPECT_GT(row.reg, previous) << row.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The data document

TEST(ConversionTest, SinglePrecisionQuotientsWidened) {
  struct Case {
    uint16_t raw;
    int divisor;
    double expected;
  };
  const Case cases[] = {
      {0, 0, 0.0},
      {0, 10, 0.0},
      {0, 100, 0.0},
      {0, 1000, 0.0},
      {12, 0, 12.0},
      {32768, 0, 32768.0},
      {65535, 0, 65535.0},
      {65535, 10, 6553.5},
      {65535, 100, 655.3499755859375},
      {65535, 1000, 65.53500366210938},
      {253, 10, 25.299999237060547},
      {250, 10, 25.0},
      {1, 10, 0.10000000149011612},
      {231, 10, 23.100000381469727},
      {235, 10, 23.5},
      {1, 1000, 0.0010000000474974513},
      {500, 1000, 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(morla::ConvertWord(c.raw, c.divisor), c.expected)
        << c.raw << " at divisor " << c.divisor;
  }
}

// The golden image: every register holds its own address, with these exceptions. The first copy
// of registers 287 to 295 (block 283) holds the address plus 10000. The switch states of block
// 512 hold the address modulo 3 (its numeric registers 536 and 542 to 547 keep the address). The
// alarm blocks hold 0 where the address is a multiple of 3. The words below override all that.
struct Override {
  int block, reg;
  uint16_t word;
};
// clang-format off
const Override kGoldenOverrides[] = {
    // block  reg   word
    {1,       1,    12},     // an integral value stays a real
    {256,     256,  253},    // 25.299999237060547
    {256,     257,  250},    // exactly 25
    {256,     258,  2},
    {256,     261,  0},
    {287,     359,  1},      // energy, high word
    {287,     360,  500},    // energy, low word
    {287,     362,  65535},  // 655.3499755859375
    {768,     768,  231},    // 23.100000381469727
    {768,     786,  235},    // 23.5
    {768,     800,  1},
    {768,     801,  2},
    {1024,    1024, 23},
    {2560,    2560, 1},
    {2560,    2561, 7},
    {2572,    2572, 1},
    {1280,    1280, 3},
    {1280,    1282, 1},
    {1280,    1283, 2},
    {1280,    1284, 65535},
};
// clang-format on

std::unique_ptr<MORLA_Data_t> GoldenImage() {
  auto image = ZeroImage();
  for (const morla::RegisterBlock& block : morla::kRegisterBlocks) {
    for (int reg = block.first; reg < block.first + block.count; ++reg) {
      uint16_t word = static_cast<uint16_t>(reg);
      if (block.first == 283 && reg >= 287) {
        word = static_cast<uint16_t>(reg + 10000);
      } else if (block.first == 512 && reg != 536 && (reg < 542 || reg > 547)) {
        word = static_cast<uint16_t>(reg % 3);
      } else if (block.first == 1280 || block.first == 1406 || block.first == 1530) {
        word = reg % 3 == 0 ? 0 : static_cast<uint16_t>(reg);
      }
      SetWord(*image, block.first, reg, word);
    }
  }
  for (const Override& o : kGoldenOverrides) SetWord(*image, o.block, o.reg, o.word);
  image->time = ttime{2024, 3, 5, 7, 8, 9};
  return image;
}

struct NumberMember {
  const char* key;
  double value;
};
// Member, value from the golden image (register: word / divisor).
const NumberMember kGoldenNumbers[] = {
    {"软件版本", 12.0},                           // 1: 12
    {"1#回风温度", 25.299999237060547},           // 256: 253 / 10
    {"2#回风温度", 25.0},                         // 257: 250 / 10
    {"3#回风温度", 0.20000000298023224},          // 258: 2 / 10
    {"1#出风温度", 0.0},                          // 261: 0 / 10
    {"2#出风温度", 26.200000762939453},           // 262: 262 / 10
    {"3#出风温度", 26.299999237060547},           // 263: 263 / 10
    {"1#室外温度", 26.399999618530273},           // 264: 264 / 10
    {"1#回风湿度", 26.899999618530273},           // 269: 269 / 10
    {"1#出风湿度", 27.0},                         // 270: 270 / 10
    {"3#回风湿度", 27.100000381469727},           // 271: 271 / 10
    {"滤网压差", 27.600000381469727},             // 276: 276 / 10
    {"加湿电流", 279.0},                          // 279: 279
    {"电压检测", 280.0},                          // 280: 280
    {"1#冷凝压力", 283.0},                        // 283: 283
    {"2#冷凝压力", 284.0},                        // 284: 284
    {"1#低压压力", 285.0},                        // 285: 285
    {"2#低压压力", 286.0},                        // 286: 286
    {"冷热通道压差", 1029.5},                     // 295: 10295 / 10
    {"1#高压压力", 40977.0},                      // 40977: 40977
    {"2#高压压力", 40978.0},                      // 40978: 40978
    {"1#冷凝温度", 28.700000762939453},           // 287: 287 / 10
    {"2#冷凝温度", 28.799999237060547},           // 288: 288 / 10
    {"1#吸气温度", 28.899999618530273},           // 289: 289 / 10
    {"2#吸气温度", 29.0},                         // 290: 290 / 10
    {"1#排气温度", 29.100000381469727},           // 291: 291 / 10
    {"2#排气温度", 29.200000762939453},           // 292: 292 / 10
    {"1#泵出口温度", 29.299999237060547},         // 293: 293 / 10
    {"1#外扩温度", 29.799999237060547},           // 298: 298 / 10
    {"2#外扩温度", 29.899999618530273},           // 299: 299 / 10
    {"3#外扩温度", 30.0},                         // 300: 300 / 10
    {"4#外扩温度", 30.100000381469727},           // 301: 301 / 10
    {"5#外扩温度", 30.200000762939453},           // 302: 302 / 10
    {"6#外扩温度", 30.299999237060547},           // 303: 303 / 10
    {"7#外扩温度", 30.399999618530273},           // 304: 304 / 10
    {"8#外扩温度", 30.5},                         // 305: 305 / 10
    {"9#外扩温度", 30.600000381469727},           // 306: 306 / 10
    {"10#外扩温度", 30.700000762939453},          // 307: 307 / 10
    {"11#外扩温度", 30.799999237060547},          // 308: 308 / 10
    {"12#外扩温度", 30.899999618530273},          // 309: 309 / 10
    {"13#外扩温度", 31.0},                        // 310: 310 / 10
    {"14#外扩温度", 31.100000381469727},          // 311: 311 / 10
    {"15#外扩温度", 31.200000762939453},          // 312: 312 / 10
    {"16#外扩温度", 31.299999237060547},          // 313: 313 / 10
    {"17#外扩温度", 31.399999618530273},          // 314: 314 / 10
    {"18#外扩温度", 31.5},                        // 315: 315 / 10
    {"1#外扩湿度", 31.600000381469727},           // 316: 316 / 10
    {"2#外扩湿度", 31.700000762939453},           // 317: 317 / 10
    {"3#外扩湿度", 31.799999237060547},           // 318: 318 / 10
    {"4#外扩湿度", 31.899999618530273},           // 319: 319 / 10
    {"5#外扩湿度", 32.0},                         // 320: 320 / 10
    {"6#外扩湿度", 32.099998474121094},           // 321: 321 / 10
    {"7#外扩湿度", 32.20000076293945},            // 322: 322 / 10
    {"8#外扩湿度", 32.29999923706055},            // 323: 323 / 10
    {"9#外扩湿度", 32.400001525878906},           // 324: 324 / 10
    {"10#外扩湿度", 32.5},                        // 325: 325 / 10
    {"11#外扩湿度", 32.599998474121094},          // 326: 326 / 10
    {"12#外扩湿度", 32.70000076293945},           // 327: 327 / 10
    {"13#外扩湿度", 32.79999923706055},           // 328: 328 / 10
    {"14#外扩湿度", 32.900001525878906},          // 329: 329 / 10
    {"15#外扩湿度", 33.0},                        // 330: 330 / 10
    {"16#外扩湿度", 33.099998474121094},          // 331: 331 / 10
    {"17#外扩湿度", 33.20000076293945},           // 332: 332 / 10
    {"18#外扩湿度", 33.29999923706055},           // 333: 333 / 10
    {"2#出风湿度", 33.400001525878906},           // 334: 334 / 10
    {"3#出风湿度", 33.5},                         // 335: 335 / 10
    {"2#回风湿度", 33.599998474121094},           // 336: 336 / 10
    {"1#变频器功率", 34.900001525878906},         // 349: 349 / 10
    {"2#变频器功率", 35.0},                       // 350: 350 / 10
    {"2#室外温度", 35.599998474121094},           // 356: 356 / 10
    {"2#泵出口温度", 35.70000076293945},          // 357: 357 / 10
    {"机组功率", 358.0},                          // 358: 358
    {"机组总能耗高地址", 0.0010000000474974513},  // 359: 1 / 1000
    {"机组总能耗低地址", 0.5},                    // 360: 500 / 1000
    {"1#泵进口压力", 655.3499755859375},          // 362: 65535 / 100
    {"2#泵进口压力", 3.630000114440918},          // 363: 363 / 100
    {"1#泵出口压力", 3.640000104904175},          // 364: 364 / 100
    {"2#泵出口压力", 3.6500000953674316},         // 365: 365 / 100
    {"喷雾模块室外温度", 4116.7998046875},        // 41168: 41168 / 10
    {"喷雾模块泵出口压力", 41169.0},              // 41169: 41169
    {"风机转速", 53.599998474121094},             // 536: 536 / 10
    {"1#外风机转速", 54.20000076293945},          // 542: 542 / 10
    {"2#外风机转速", 54.29999923706055},          // 543: 543 / 10
    {"1#变频器运行频率", 544.0},                  // 544: 544
    {"2#变频器运行频率", 545.0},                  // 545: 545
    {"1#变频器运行转速", 546.0},                  // 546: 546
    {"2#变频器运行转速", 547.0},                  // 547: 547
    {"温度设定点", 23.100000381469727},           // 768: 231 / 10
    {"温度灵敏度", 76.9000015258789},             // 769: 769 / 10
    {"除湿设定点", 77.0},                         // 770: 770 / 10
    {"除湿灵敏度", 77.0999984741211},             // 771: 771 / 10
    {"回风高温告警点", 77.19999694824219},        // 772: 772 / 10
    {"回风低温告警点", 77.30000305175781},        // 773: 773 / 10
    {"回风高湿告警点", 77.4000015258789},         // 774: 774 / 10
    {"回风低湿告警点", 77.5},                     // 775: 775 / 10
    {"压差设定点", 77.5999984741211},             // 776: 776 / 10
    {"压差灵敏度", 77.69999694824219},            // 777: 777 / 10
    {"出风高温告警点", 78.19999694824219},        // 782: 782 / 10
    {"出风低温告警点", 78.30000305175781},        // 783: 783 / 10
    {"出风高湿告警点", 78.4000015258789},         // 784: 784 / 10
    {"出风低湿告警点", 78.5},                     // 785: 785 / 10
    {"加湿设定点", 23.5},                         // 786: 235 / 10
    {"加湿灵敏度", 78.69999694824219},            // 787: 787 / 10
    {"加热设定点", 78.80000305175781},            // 788: 788 / 10
    {"加热灵敏度", 78.9000015258789},             // 789: 789 / 10
    {"回风温度设定点", 79.0},                     // 790: 790 / 10
    {"出风温度设定点", 79.0999984741211},         // 791: 791 / 10
    {"风机回风温度设定点", 79.19999694824219},    // 792: 792 / 10
    {"风机出风温度设定点", 79.30000305175781},    // 793: 793 / 10
    {"风机温度灵敏度", 79.4000015258789},         // 794: 794 / 10
    {"风机温差设定点", 79.5},                     // 795: 795 / 10
    {"送风除湿设定点", 79.5999984741211},         // 796: 796 / 10
    {"群控轮巡时间", 802.0},                      // 802: 802
    {"内风机运行时间", 1792.0},                   // 1792: 1792
    {"1#电加热运行时间", 1793.0},                 // 1793: 1793
    {"2#电加热运行时间", 1794.0},                 // 1794: 1794
    {"加湿器运行时间", 1796.0},                   // 1796: 1796
    {"机组运行时间", 1800.0},                     // 1800: 1800
    {"制冷运行时间", 1801.0},                     // 1801: 1801
    {"加热运行时间", 1802.0},                     // 1802: 1802
    {"除湿运行时间", 1803.0},                     // 1803: 1803
    {"加湿运行时间", 1804.0},                     // 1804: 1804
    {"1#外风机运行时间", 1805.0},                 // 1805: 1805
    {"2#外风机运行时间", 1806.0},                 // 1806: 1806
    {"1#DX模式运行时间", 1807.0},                 // 1807: 1807
    {"2#DX模式运行时间", 1808.0},                 // 1808: 1808
    {"1#IF模式运行时间", 1809.0},                 // 1809: 1809
    {"2#IF模式运行时间", 1810.0},                 // 1810: 1810
    {"1#气动热管运行时间", 1811.0},               // 1811: 1811
    {"2#气动热管运行时间", 1812.0},               // 1812: 1812
};

struct TextMember {
  const char* key;
  const char* text;
};
const TextMember kGoldenTexts[] = {
    {"内风机", "无效值"},           // 512: 2
    {"1#压缩机", "关闭"},           // 513: 0
    {"2#压缩机", "开启"},           // 514: 1
    {"1#电加热", "无效值"},         // 515: 2
    {"2#电加热", "关闭"},           // 516: 0
    {"加湿", "无效值"},             // 518: 2
    {"1#外风机", "关闭"},           // 519: 0
    {"2#外风机", "开启"},           // 520: 1
    {"IF制冷泵", "开启"},           // 526: 1
    {"湿膜加湿", "无效值"},         // 527: 2
    {"红外加湿", "关闭"},           // 528: 0
    {"系统开关机状态", "开启"},     // 532: 1
    {"制冷", "关闭"},               // 537: 0
    {"加热", "开启"},               // 538: 1
    {"除湿", "无效值"},             // 539: 2
    {"送风风阀", "无效值"},         // 548: 2
    {"回风风阀", "关闭"},           // 549: 0
    {"2#IFOTO泵", "开启"},          // 565: 1
    {"群控模式", "群控"},           // 800: 1
    {"群控主备模式", "备机"},       // 801: 2
    {"监控开关机", "关机"},         // 1024: 23
    {"S1开关/触头状态", "合闸"},    // 2560: 1
    {"S2开关/触头状态", "无效值"},  // 2561: 7
    {"主电选择", "S2"},             // 2572: 1
};

struct AlarmMember {
  const char* name;
  bool active;
};
const AlarmMember kGoldenAlarms[] = {
    {"回风高温告警", true},               // 1280: 3
    {"回风低温告警", false},              // 1281: 0
    {"回风高湿告警", true},               // 1282: 1
    {"回风低湿告警", true},               // 1283: 2
    {"1#回风温感故障", true},             // 1284: 65535
    {"2#回风温感故障", true},             // 1285: 1285
    {"3#回风温感故障", true},             // 1286: 1286
    {"1#出风温感故障", false},            // 1287: 0
    {"2#出风温感故障", true},             // 1288: 1288
    {"3#出风温感故障", true},             // 1289: 1289
    {"回风湿感故障", false},              // 1290: 0
    {"滤网压差传感器故障", true},         // 1291: 1291
    {"1#内风机故障", true},               // 1292: 1292
    {"2#内风机故障", false},              // 1293: 0
    {"3#内风机故障", true},               // 1294: 1294
    {"4#内风机故障", true},               // 1295: 1295
    {"5#内风机故障", false},              // 1296: 0
    {"6#内风机故障", true},               // 1297: 1297
    {"1#电源故障", true},                 // 1298: 1298
    {"2#电源故障", false},                // 1299: 0
    {"1#冷凝水阀故障", true},             // 1300: 1300
    {"2#冷凝水阀故障", true},             // 1301: 1301
    {"滤网堵塞告警", true},               // 1303: 1303
    {"群控掉线告警", false},              // 1305: 0
    {"电极加湿电流过小", true},           // 1306: 1306
    {"电极加湿电流过大", true},           // 1307: 1307
    {"电极加湿水位过高", false},          // 1308: 0
    {"地板溢水", true},                   // 1309: 1309
    {"内机电源电压过高", true},           // 1310: 1310
    {"内机电源电压过低", false},          // 1311: 0
    {"内机电源缺相告警", true},           // 1312: 1312
    {"内机电源逆相告警", true},           // 1313: 1313
    {"电网频率异常", false},              // 1314: 0
    {"冷凝水位过高", true},               // 1315: 1315
    {"加湿桶维护时间到", true},           // 1316: 1316
    {"1#系统高压", true},                 // 1321: 1321
    {"1#系统低压", true},                 // 1322: 1322
    {"2#系统高压", false},                // 1323: 0
    {"2#系统低压", true},                 // 1324: 1324
    {"1#系统高压锁定", true},             // 1325: 1325
    {"2#系统高压锁定", false},            // 1326: 0
    {"1#系统低压锁定", true},             // 1327: 1327
    {"2#系统低压锁定", true},             // 1328: 1328
    {"1#系统排气温度保护", false},        // 1329: 0
    {"2#系统排气温度保护", true},         // 1330: 1330
    {"1#系统排气温度锁定", true},         // 1331: 1331
    {"2#系统排气温度锁定", false},        // 1332: 0
    {"1#盘管防冻保护", true},             // 1333: 1333
    {"2#盘管防冻保护", true},             // 1334: 1334
    {"1#制冷系统异常", false},            // 1335: 0
    {"2#制冷系统异常", true},             // 1336: 1336
    {"1#系统短周期报警", true},           // 1337: 1337
    {"2#系统短周期报警", false},          // 1338: 0
    {"红外加湿水盘过温保护", true},       // 1345: 1345
    {"红外加湿高水位", true},             // 1346: 1346
    {"红外加湿缺水", false},              // 1347: 0
    {"水泵高水位告警", true},             // 1348: 1348
    {"水泵低水位告警", true},             // 1349: 1349
    {"烟感告警", true},                   // 1354: 1354
    {"1#冷凝温感失效", true},             // 1355: 1355
    {"2#冷凝温感失效", false},            // 1356: 0
    {"1#吸气温感失效", true},             // 1357: 1357
    {"2#吸气温感失效", true},             // 1358: 1358
    {"1#排气温感失效", false},            // 1359: 0
    {"2#排气温感失效", true},             // 1360: 1360
    {"1#低压传感器失效", true},           // 1361: 1361
    {"2#低压传感器失效", false},          // 1362: 0
    {"1#冷凝压力传感器失效", true},       // 1363: 1363
    {"2#冷凝压力传感器失效", true},       // 1364: 1364
    {"1#变频器通讯故障", false},          // 1365: 0
    {"2#变频器通讯故障", true},           // 1366: 1366
    {"1#低过热度保护", true},             // 1376: 1376
    {"2#低过热度保护", false},            // 1377: 0
    {"滤网压差故障", true},               // 1381: 1381
    {"7#内风机故障", false},              // 1383: 0
    {"异常掉电", true},                   // 1384: 1384
    {"1#变频器过流", true},               // 1385: 1385
    {"1#变频器过温", false},              // 1386: 0
    {"1#变频器过压", true},               // 1387: 1387
    {"1#变频器欠压", true},               // 1388: 1388
    {"1#变频器缺相", false},              // 1389: 0
    {"1#变频器故障", true},               // 1390: 1390
    {"1#内外机通信故障(EVO)", true},      // 1391: 1391
    {"2#回风湿感故障", true},             // 1406: 1406
    {"3#回风湿感故障", false},            // 1407: 0
    {"1#出风湿感故障", true},             // 1408: 1408
    {"2#出风湿感故障", true},             // 1409: 1409
    {"3#出风湿感故障", false},            // 1410: 0
    {"冷热通道低压告警", true},           // 1411: 1411
    {"冷热通道高压告警", true},           // 1412: 1412
    {"8#内风机故障", false},              // 1416: 0
    {"通道压差传感器故障", true},         // 1417: 1417
    {"出风高温告警", true},               // 1418: 1418
    {"出风低温告警", false},              // 1419: 0
    {"2#内外机通信故障(EVO)", true},      // 1424: 1424
    {"1#外风机故障", true},               // 1426: 1426
    {"2#外风机故障", true},               // 1427: 1427
    {"3#外风机故障", false},              // 1428: 0
    {"4#外风机故障", true},               // 1429: 1429
    {"5#外风机故障", true},               // 1430: 1430
    {"6#外风机故障", false},              // 1431: 0
    {"7#外风机故障", true},               // 1432: 1432
    {"8#外风机故障", true},               // 1433: 1433
    {"1#外机电源过压", false},            // 1434: 0
    {"1#外机电源欠压", true},             // 1435: 1435
    {"1#变频器过流锁定", true},           // 1436: 1436
    {"1#变频器过温锁定", false},          // 1437: 0
    {"1#变频器过压锁定", true},           // 1438: 1438
    {"1#变频器欠压锁定", true},           // 1439: 1439
    {"1#变频器缺相锁定", false},          // 1440: 0
    {"1#变频器其他锁定", true},           // 1441: 1441
    {"2#变频器过流", true},               // 1442: 1442
    {"2#变频器过温", false},              // 1443: 0
    {"2#变频器过压", true},               // 1444: 1444
    {"2#变频器欠压", true},               // 1445: 1445
    {"2#变频器缺相", false},              // 1446: 0
    {"2#变频器故障", true},               // 1447: 1447
    {"2#变频器过流锁定", true},           // 1448: 1448
    {"2#变频器过温锁定", false},          // 1449: 0
    {"2#变频器过压锁定", true},           // 1450: 1450
    {"2#变频器欠压锁定", true},           // 1451: 1451
    {"2#变频器缺相锁定", false},          // 1452: 0
    {"2#变频器其他锁定", true},           // 1453: 1453
    {"1#外机电源缺相", true},             // 1454: 1454
    {"1#外机电源逆相", false},            // 1455: 0
    {"2#外机电源过压", true},             // 1456: 1456
    {"2#外机电源欠压", true},             // 1457: 1457
    {"2#外机电源缺相", false},            // 1458: 0
    {"2#外机电源逆相", true},             // 1459: 1459
    {"出风高湿告警", true},               // 1463: 1463
    {"出风低湿告警", false},              // 1464: 0
    {"9#内风机故障", true},               // 1466: 1466
    {"10#内风机故障", true},              // 1474: 1474
    {"11#内风机故障", true},              // 1475: 1475
    {"12#内风机故障", false},             // 1476: 0
    {"13#内风机故障", true},              // 1477: 1477
    {"14#内风机故障", true},              // 1478: 1478
    {"15#内风机故障", false},             // 1479: 0
    {"16#内风机故障", true},              // 1480: 1480
    {"注水缓慢告警", true},               // 1499: 1499
    {"水位开关异常告警", false},          // 1500: 0
    {"与上位机通信故障", false},          // 1494: 0
    {"1#泵进口压力故障", true},           // 1508: 1508
    {"2#泵进口压力故障", false},          // 1509: 0
    {"1#泵出口压力故障", true},           // 1510: 1510
    {"2#泵出口压力故障", true},           // 1511: 1511
    {"1#泵出口温感故障", false},          // 1512: 0
    {"2#泵出口温感故障", true},           // 1513: 1513
    {"1#泵柜室外温感故障", true},         // 1514: 1514
    {"2#泵柜室外温感故障", false},        // 1515: 0
    {"1#泵流量丢失锁定告警", true},       // 1516: 1516
    {"2#泵流量丢失锁定告警", true},       // 1517: 1517
    {"1#泵变频器通信故障", false},        // 1518: 0
    {"2#泵变频器通信故障", true},         // 1519: 1519
    {"1#泵变频器故障", true},             // 1520: 1520
    {"2#泵变频器故障", false},            // 1521: 0
    {"电流过小告警", true},               // 1525: 1525
    {"电流过大告警", true},               // 1526: 1526
    {"电表通信故障告警", false},          // 1527: 0
    {"排水缓慢告警", true},               // 1528: 1528
    {"1#系统外风机被盗告警", true},       // 1529: 1529
    {"2#系统外风机被盗告警", false},      // 1530: 0
    {"外风机堵转告警", true},             // 1531: 1531
    {"外风机堵转锁定告警", true},         // 1532: 1532
    {"B相电流过小告警", false},           // 1533: 0
    {"B相电流过大告警", true},            // 1534: 1534
    {"C相电流过小告警", true},            // 1535: 1535
    {"C相电流过大告警", false},           // 1536: 0
    {"B相电源电压过高", true},            // 1537: 1537
    {"B相电源电压过低", true},            // 1538: 1538
    {"C相电源电压过高", false},           // 1539: 0
    {"C相电源电压过低", true},            // 1540: 1540
    {"1#冷凝器通信故障(AC风机)", true},   // 1541: 1541
    {"2#冷凝器通信故障(AC风机)", false},  // 1542: 0
    {"1#告警输出", true},                 // 1543: 1543
    {"2#告警输出", true},                 // 1544: 1544
    {"1#风阀故障告警", false},            // 1545: 0
    {"2#风阀故障告警", true},             // 1546: 1546
    {"1#EEV2M4022通信故障", true},        // 1547: 1547
    {"2#EEV2M4022通信故障", false},       // 1548: 0
    {"3#EEV2M4022通信故障", true},        // 1549: 1549
    {"4#EEV2M4022通信故障", true},        // 1550: 1550
    {"1#内风机通信故障", false},          // 1551: 0
    {"2#内风机通信故障", true},           // 1552: 1552
    {"3#内风机通信故障", true},           // 1553: 1553
    {"湿膜加湿缓慢蒸发", false},          // 1554: 0
    {"1#内风机变频器通信故障", true},     // 1555: 1555
    {"1#内风机变频器故障", true},         // 1556: 1556
    {"加湿异常告警", false},              // 1557: 0
    {"风机扩展板通信故障", true},         // 1558: 1558
    {"1#低过热度保护锁定", true},         // 1562: 1562
    {"2#低过热度保护锁定", false},        // 1563: 0
    {"ATS通信故障", true},                // 1564: 1564
    {"ATS故障", true},                    // 1565: 1565
    {"喷雾模块通信故障", false},          // 1566: 0
    {"喷雾模块故障", true},               // 1567: 1567
};

TEST(DocumentTest, GoldenImage) {
  const auto image = GoldenImage();
  Json::Value built;
  morla::BuildDocument(*image, built);
  const Json::Value& document = built;

  ASSERT_TRUE(document.isObject());
  EXPECT_EQ(document.size(), 352u);
  for (const NumberMember& m : kGoldenNumbers) {
    ASSERT_TRUE(document.isMember(m.key)) << m.key;
    EXPECT_EQ(document[m.key].type(), Json::realValue) << m.key;
    EXPECT_EQ(document[m.key].asDouble(), m.value) << m.key;
  }
  for (const TextMember& m : kGoldenTexts) {
    ASSERT_TRUE(document.isMember(m.key)) << m.key;
    EXPECT_EQ(document[m.key].type(), Json::stringValue) << m.key;
    EXPECT_EQ(document[m.key].asString(), m.text) << m.key;
  }
  const Json::Value& alerts = document["AlertArray"];
  ASSERT_TRUE(alerts.isObject());
  EXPECT_EQ(alerts.size(), 196u);
  for (const AlarmMember& m : kGoldenAlarms) {
    ASSERT_TRUE(document.isMember(m.name)) << m.name;
    EXPECT_EQ(document[m.name], Json::Value(m.active ? "告警" : "正常")) << m.name;
    ASSERT_TRUE(alerts.isMember(m.name)) << m.name;
    EXPECT_EQ(alerts[m.name], Json::Value(m.active)) << m.name;
  }
  EXPECT_EQ(document["更新时间"], Json::Value("2024-3-5 7:8:9"));
  EXPECT_EQ(std::size(kGoldenNumbers) + std::size(kGoldenTexts) + std::size(kGoldenAlarms) + 2,
            document.size());
}

// A rebuild assigns every member in place: new values everywhere, nothing removed.
TEST(DocumentTest, RebuildOverwritesEveryMemberAndKeepsOthers) {
  Json::Value document;
  morla::BuildDocument(*GoldenImage(), document);
  document["未配置的信号"] = Json::Value();
  morla::BuildDocument(*ZeroImage(), document);

  EXPECT_EQ(document.size(), 353u);
  EXPECT_TRUE(document.isMember("未配置的信号"));
  EXPECT_TRUE(document["未配置的信号"].isNull());
  for (const NumberMember& m : kGoldenNumbers) {
    EXPECT_EQ(document[m.key], Json::Value(0.0)) << m.key;
  }
  for (const AlarmMember& m : kGoldenAlarms) {
    EXPECT_EQ(document[m.name], Json::Value("正常")) << m.name;
    EXPECT_EQ(document["AlertArray"][m.name], Json::Value(false)) << m.name;
  }
  EXPECT_EQ(document["AlertArray"].size(), 196u);
  EXPECT_EQ(document["内风机"], Json::Value("关闭"));
  EXPECT_EQ(document["监控开关机"], Json::Value("无效值"));
  EXPECT_EQ(document["更新时间"], Json::Value("0-0-0 0:0:0"));
}

// The host may change the document between rounds (through 803): the next build still leaves
// every catalogued member with the round's value, keeps what the host added, and its index points
// at each member of that name, whatever members the host removed, added or retyped around them.
TEST(DocumentTest, RebuildAfterTheHostChangedTheDocument) {
  Json::Value fresh;
  morla::BuildDocument(*GoldenImage(), fresh);
  const std::vector<std::string> names = fresh.getMemberNames();  // in member order
  const std::string first = names.front(), middle = names[names.size() / 2], last = names.back();
  using Change = std::function<void(Json::Value&)>;
  // The host's own members, added among the catalogued ones: the build keeps them as they are.
  const Change add_members = [&](Json::Value& d) {
    d[""] = 1;
    d[first + "z"] = "a";
    d[middle.substr(0, middle.size() - 1)] = 2;
    d[middle + "z"] = Json::Value(Json::objectValue);
    d["\xff\xff"] = true;
  };
  const Change add_flag = [](Json::Value& d) { d["AlertArray"][""] = 3; };
  struct Case {
    const char* name;
    Change change;
    Change kept;  // what of the change the build keeps, if anything
  };
  const Case cases[] = {
      {"first member removed", [&](Json::Value& d) { d.removeMember(first); }, nullptr},
      {"middle member removed", [&](Json::Value& d) { d.removeMember(middle); }, nullptr},
      {"last member removed", [&](Json::Value& d) { d.removeMember(last); }, nullptr},
      {"every other member removed",
       [&](Json::Value& d) {
         for (std::size_t i = 0; i < names.size(); i += 2) d.removeMember(names[i]);
       },
       nullptr},
      {"members retyped",
       [&](Json::Value& d) {
         d[first] = "host text";
         d[middle] = Json::Value(Json::arrayValue);
         d[last] = 5;
         d["AlertArray"] = 7;
       },
       nullptr},
      {"flags removed and added",
       [&](Json::Value& d) {
         Json::Value& alerts = d["AlertArray"];
         const std::vector<std::string> flags = alerts.getMemberNames();
         alerts.removeMember(flags.front());
         alerts.removeMember(flags.back());
         add_flag(d);
       },
       add_flag},
      {"members added before, among and after them", add_members, add_members},
      {"members added and removed",
       [&](Json::Value& d) {
         d.removeMember(first);
         d.removeMember(middle);
         add_members(d);
       },
       add_members},
      {"document emptied", [](Json::Value& d) { d = Json::Value(Json::objectValue); }, nullptr},
      {"document made null", [](Json::Value& d) { d = Json::Value(); }, nullptr},
      {"document replaced by a copy", [](Json::Value& d) { d = Json::Value(d); }, nullptr},
  };
  for (const Case& c : cases) {
    Json::Value document;
    morla::MemberIndex index{};
    morla::BuildDocument(*ZeroImage(), document, &index);
    c.change(document);
    morla::BuildDocument(*GoldenImage(), document, &index);

    Json::Value expected = fresh;
    if (c.kept) c.kept(expected);
    EXPECT_EQ(document, expected) << c.name;
    EXPECT_EQ(morla::CompactJson(document), morla::CompactJson(expected)) << c.name;
    for (const std::string& name : names) {
      EXPECT_EQ(index[morla::DocumentSlot(name)], &document[name]) << c.name << ": " << name;
    }
  }
}

// While nobody else holds the document, a build sets its members through the index the last
// walk filled: over images that change nothing, a few values or every value, it gives what a
// walk gives, keeps a member a pass added, and its index still points at each member of that
// name.
TEST(DocumentTest, BuildThroughTheIndexMatchesAWalk) {
  auto shifted = GoldenImage();  // every word different from the golden image's
  for (const morla::RegisterBlock& block : morla::kRegisterBlocks) {
    for (int reg = block.first; reg < block.first + block.count; ++reg) {
      SetWord(*shifted, block.first, reg, static_cast<uint16_t>(reg % 7 + 1));
    }
  }
  shifted->time.second = 42;
  auto one_changed = GoldenImage();  // one number, one text and one alarm moved
  SetWord(*one_changed, 256, 256, 999);
  SetWord(*one_changed, 512, 512, 1);
  SetWord(*one_changed, 1280, 1280, 0);
  std::vector<std::unique_ptr<MORLA_Data_t>> images;
  images.push_back(GoldenImage());
  images.push_back(GoldenImage());
  images.push_back(std::move(one_changed));
  images.push_back(std::move(shifted));
  images.push_back(ZeroImage());
  images.push_back(GoldenImage());
  Json::Value document;
  morla::MemberIndex index{};
  morla::BuildDocument(*ZeroImage(), document, &index, morla::DocumentHolders::kOnlyByBuilds);
  ASSERT_TRUE(index.complete);
  document["未配置的信号"] = Json::Value();  // as the analog pass adds a name it lacks
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string at = "image " + std::to_string(i);
    morla::BuildDocument(*images[i], document, &index, morla::DocumentHolders::kOnlyByBuilds);
    Json::Value walked;
    morla::BuildDocument(*images[i], walked);
    walked["未配置的信号"] = Json::Value();
    EXPECT_EQ(document, walked) << at;
    EXPECT_EQ(morla::CompactJson(document), morla::CompactJson(walked)) << at;
    for (const std::string& name : document.getMemberNames()) {
      const int slot = morla::DocumentSlot(name);
      if (slot >= 0) {
        EXPECT_EQ(index[slot], &document[name]) << at << ": " << name;
      }
    }
    for (const morla::AlarmRow& row : morla::kAlarmCatalogue) {
      EXPECT_EQ(index.flags[&row - morla::kAlarmCatalogue], &document["AlertArray"][row.name])
          << at << ": " << row.name;
    }
  }
}

TEST(DocumentTest, EnumeratedTexts) {
  struct Case {
    const char* key;
    int block, reg;
    uint16_t raw;
    const char* text;
  };
  const Case cases[] = {
      {"内风机", 512, 512, 0, "关闭"},
      {"内风机", 512, 512, 1, "开启"},
      {"内风机", 512, 512, 2, "无效值"},
      {"2#IFOTO泵", 512, 565, 65535, "无效值"},
      {"群控模式", 768, 800, 0, "独立"},
      {"群控模式", 768, 800, 1, "群控"},
      {"群控模式", 768, 800, 2, "无效值"},
      {"群控主备模式", 768, 801, 0, "自动"},
      {"群控主备模式", 768, 801, 1, "主机"},
      {"群控主备模式", 768, 801, 2, "备机"},
      {"群控主备模式", 768, 801, 3, "无效值"},
      {"监控开关机", 1024, 1024, 0, "无效值"},
      {"监控开关机", 1024, 1024, 1, "无效值"},
      {"监控开关机", 1024, 1024, 21, "开机"},
      {"监控开关机", 1024, 1024, 22, "无效值"},
      {"监控开关机", 1024, 1024, 23, "关机"},
      {"S1开关/触头状态", 2560, 2560, 0, "分闸"},
      {"S1开关/触头状态", 2560, 2560, 1, "合闸"},
      {"S1开关/触头状态", 2560, 2560, 2, "脱扣"},
      {"S2开关/触头状态", 2560, 2561, 3, "无效值"},
      {"主电选择", 2572, 2572, 0, "S1"},
      {"主电选择", 2572, 2572, 1, "S2"},
      {"主电选择", 2572, 2572, 2, "无效值"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.key) + " = " + std::to_string(c.raw);
    auto image = ZeroImage();
    SetWord(*image, c.block, c.reg, c.raw);
    Json::Value document;
    morla::BuildDocument(*image, document);
    EXPECT_EQ(document[c.key], Json::Value(c.text)) << name;
  }
}

TEST(DocumentTest, UpdateTimeIsUnpadded) {
  struct Case {
    ttime time;
    const char* text;
  };
  const Case cases[] = {
      {{2024, 3, 5, 7, 8, 9}, "2024-3-5 7:8:9"},
      {{2024, 12, 31, 23, 59, 5}, "2024-12-31 23:59:5"},
      {{1999, 10, 10, 10, 10, 10}, "1999-10-10 10:10:10"},
      {{0, 0, 0, 0, 0, 0}, "0-0-0 0:0:0"},
      {{65535, 255, 255, 255, 255, 255}, "65535-255-255 255:255:255"},
  };
  for (const Case& c : cases) {
    auto image = ZeroImage();
    image->time = c.time;
    Json::Value document;
    morla::BuildDocument(*image, document);
    EXPECT_EQ(document["更新时间"], Json::Value(c.text)) << c.text;
  }
}

// Name order as std::string and a JSON object's members have it, for the walks over the document:
// bytes above 0x7f (UTF-8) after the ASCII ones, a name before a longer one that it starts, a
// difference in any byte of a four-byte word and in the bytes after the last whole word, in names
// of up to 25 bytes (several words, as the catalogue's names have).
TEST(NameOrderTest, CompareNamesOrdersAsStdString) {
  const char alphabet[] = {'a', 'b', '#', '\x7f', '\x80', '\xe5', '\xff', '\0'};
  std::mt19937 random(7u);
  for (int i = 0; i < 100000; ++i) {
    std::string a(random() % 26, 'a');
    for (char& c : a) c = alphabet[random() % sizeof alphabet];
    std::string b = a;
    switch (random() % 3) {
      case 0:  // one byte changed
        if (!b.empty()) b[random() % b.size()] = alphabet[random() % sizeof alphabet];
        break;
      case 1:  // cut or extended
        b.resize(random() % 26, alphabet[random() % sizeof alphabet]);
        break;
      default:  // unrelated
        b.resize(random() % 26);
        for (char& c : b) c = alphabet[random() % sizeof alphabet];
    }
    const int expected = a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    const int order = morla::CompareNames(a, b);
    ASSERT_EQ((order > 0) - (order < 0), expected)
        << "\"" << a << "\" against \"" << b << "\" (case " << i << ")";
  }
}

TEST(DocumentTextTest, NullDocumentIsTheTextNull) {
  EXPECT_EQ(morla::CompactJson(Json::Value()), "null");
}

// Compact, UTF-8 as it is, and every number back bit for bit.
TEST(DocumentTextTest, CompactUtf8FullPrecision) {
  Json::Value document;
  morla::BuildDocument(*GoldenImage(), document);
  const std::string text = morla::CompactJson(document);

  const char* const fragments[] = {
      "\"软件版本\":12.0",
      "\"1#回风温度\":25.299999237060547",
      "\"1#泵进口压力\":655.3499755859375",
      "\"机组总能耗高地址\":0.0010000000474974513",
      "\"回风高温告警\":\"告警\"",
      "\"回风低温告警\":\"正常\"",
      "\"S2开关/触头状态\":\"无效值\"",
      "\"更新时间\":\"2024-3-5 7:8:9\"",
  };
  for (const char* fragment : fragments) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
  }
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);

  Json::Value parsed;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << errors;
  EXPECT_EQ(parsed, document);
}

// ---------------------------------------------------------------------------------------------
// Rebuild rules of GenJsonData

class GenJsonDataTest : public DeviceTest {
 protected:
  void Round() {
    CaptureStdout([&] { EXPECT_EQ(RunRound().kind, SPModbus::Outcome::kEnded); });
  }
  double ReturnAirTemperature() { return device.document_()["1#回风温度"].asDouble(); }
};

TEST_F(GenJsonDataTest, NoDocumentBeforeTheFirstRound) {
  device.GenJsonData();
  device.GenJsonData();
  EXPECT_TRUE(device.document_().isNull());
  EXPECT_TRUE(device.documentTime_().is_not_a_date_time());
  EXPECT_EQ(morla::CompactJson(device.document_()), "null");
  ASSERT_TRUE(device.documentMutex_.try_lock()) << "mutex left locked";
  device.documentMutex_.unlock();
}

TEST_F(GenJsonDataTest, BuildWithoutACompletedRoundChangesNothing) {
  device.b_mode_ = morla::kKeyedIdMode;  // the round itself builds nothing
  SetRegister(256, 253);
  Round();
  EXPECT_TRUE(device.document_().isNull()) << "mode 3 rounds do not build";
  device.GenJsonData();
  ASSERT_TRUE(device.document_().isObject());
  EXPECT_EQ(ReturnAirTemperature(), 25.299999237060547);
  EXPECT_EQ(device.documentTime_(), device.last_round_time_);
  const ptime built_time = device.documentTime_();
  const auto built_round = device.documentRound_();

  // The poll cycle rewrites a block of an unfinished round.
  SetWord(device.data_, 256, 256, 100);
  device.GenJsonData();
  EXPECT_EQ(ReturnAirTemperature(), 25.299999237060547);
  EXPECT_EQ(device.documentTime_(), built_time);
  EXPECT_EQ(device.documentRound_(), built_round);
  ASSERT_TRUE(device.documentMutex_.try_lock()) << "mutex left locked";
  device.documentMutex_.unlock();
}

// Rounds within one second share their round time; each one still gets its build.
TEST_F(GenJsonDataTest, EveryCompletedRoundRebuildsWithinOneSecond) {
  struct Case {
    const char* name;
    bool cache_load;
  };
  const Case cases[] = {{"poll round", false}, {"cache load", true}};
  for (const Case& c : cases) {
    ProbedMORLA fresh;
    fresh.InstallHostServices(&host);
    fresh.InstallModbusLink(&link);
    fresh.b_mode_ = morla::kKeyedIdMode;
    SetRegister(256, 253);
    CaptureStdout([&] {
      fresh.RefreshStatus();
      fresh.ServeRequests();
    });
    fresh.GenJsonData();
    ASSERT_EQ(fresh.document_()["1#回风温度"].asDouble(), 25.299999237060547) << c.name;
    const ptime first_time = fresh.last_round_time_;

    if (c.cache_load) {
      auto record = std::make_unique<MORLA_Data_t>(fresh.data_);
      SetWord(*record, 256, 256, 250);
      CaptureStdout([&] {
        EXPECT_EQ(fresh.LoadFromCache(reinterpret_cast<const unsigned char*>(record.get()),
                                      sizeof *record),
                  1)
            << c.name;
      });
    } else {
      SetRegister(256, 250);
      CaptureStdout([&] {
        fresh.RefreshStatus();
        fresh.ServeRequests();
      });
    }
    fresh.last_round_time_ = first_time;  // as if completed within the same second
    fresh.GenJsonData();
    EXPECT_EQ(fresh.document_()["1#回风温度"].asDouble(), 25.0) << c.name;
    EXPECT_EQ(fresh.documentRound_(), fresh.completedRounds_) << c.name;
    fresh.InstallHostServices(nullptr);
    fresh.InstallModbusLink(nullptr);
  }
}

// In configuration-file mode the round builds the document itself; a configured name without a
// catalogue row becomes a null member, which later builds leave in place.
TEST_F(GenJsonDataTest, FileModeRoundBuildsAndKeepsAddedNullMembers) {
  device.aiSignalMap_["未配置的信号"] = {"140800280010", "未配置的信号"};
  SetRegister(256, 253);
  Round();
  ASSERT_TRUE(device.document_().isObject());
  EXPECT_EQ(ReturnAirTemperature(), 25.299999237060547);
  EXPECT_EQ(device.document_().size(), 353u);
  EXPECT_TRUE(device.document_()["未配置的信号"].isNull());

  SetRegister(256, 250);
  Round();
  EXPECT_EQ(ReturnAirTemperature(), 25.0);
  EXPECT_EQ(device.document_().size(), 353u);
  EXPECT_TRUE(device.document_().isMember("未配置的信号"));
}

// ---------------------------------------------------------------------------------------------
// Value query

// What Get_Value threw, as "out_of_range: <message>" or a description of anything else.
std::string Answer(const MORLA& device, unsigned id, const std::string& name) {
  try {
    device.Get_Value(id, name);
    return "returned a value";
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
}

TEST(ValueQueryTest, ReasonByAge) {
  enum Time { kAgo, kNever, kNegativeInfinity, kPositiveInfinity };
  struct Case {
    const char* name;
    uint8_t data_valid;
    Time time;
    int seconds_ago;
    const char* message;
  };
  const Case cases[] = {
      {"not ready, never set", 0, kNever, 0, "数据未就绪"},
      {"not ready, just now", 0, kAgo, 0, "数据未就绪"},
      {"not ready, an hour ago", 0, kAgo, 3600, "数据未就绪"},
      {"just now", 1, kAgo, 0, "不支持变量"},
      {"60 s ago", 1, kAgo, 60, "不支持变量"},
      {"61 s ago", 1, kAgo, 61, "数据已超时"},
      {"an hour ago", 1, kAgo, 3600, "数据已超时"},
      {"5 s in the future", 1, kAgo, -5, "不支持变量"},
      {"never set", 1, kNever, 0, "数据已超时"},
      {"negative infinity", 1, kNegativeInfinity, 0, "数据已超时"},
      {"positive infinity", 1, kPositiveInfinity, 0, "不支持变量"},
  };
  for (const Case& c : cases) {
    ProbedMORLA device;
    device.data_valid_ = c.data_valid;
    std::string first, second;
    // Set and asked within one clock second, so the age is exactly the one intended.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const ptime now = second_clock::local_time();
      switch (c.time) {
        case kAgo:
          device.last_round_time_ = now - seconds(c.seconds_ago);
          break;
        case kNever:
          device.last_round_time_ = ptime(boost::posix_time::not_a_date_time);
          break;
        case kNegativeInfinity:
          device.last_round_time_ = ptime(boost::posix_time::neg_infin);
          break;
        case kPositiveInfinity:
          device.last_round_time_ = ptime(boost::posix_time::pos_infin);
          break;
      }
      first = Answer(device, 0, "");
      second = Answer(device, 42, "温度设定点");
      if (second_clock::local_time() == now) break;
    }
    EXPECT_EQ(first, std::string("out_of_range: ") + c.message) << c.name;
    EXPECT_EQ(second, first) << c.name << ": the arguments changed the answer";
  }
}

// A host holding the document (803) that set a number to -0.0 gets it set again when its register
// reads 0: the build compares the number's bits, and a fresh build writes "0.0", not "-0.0".
TEST_F(GenJsonDataTest, NegativeZeroFromTheHostIsSetAgain) {
  SetRegister(256, 0);  // 1#回风温度 0.0
  Round();
  Json::Value& held = HostsDocument();
  held["1#回风温度"] = -0.0;
  Round();
  EXPECT_FALSE(std::signbit(ReturnAirTemperature()));
  Json::Value fresh;
  morla::BuildDocument(device.data_, fresh);
  EXPECT_EQ(morla::CompactJson(held), morla::CompactJson(fresh));
}

// The flag is judged before the clock is read: a device without data answers so even where the
// clock cannot be turned into local time, which otherwise fails the query.
TEST(ValueQueryTest, NoDataIsAnsweredWithoutTheClock) {
  // The data valid flag, and the answer while the clock fails.
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "out_of_range: 数据未就绪"},
      {1, "other exception: could not convert calendar time to local time"},
  };
  for (const auto& [data_valid, expected] : cases) {
    ProbedMORLA device;
    device.data_valid_ = data_valid;
    device.last_round_time_ = second_clock::local_time();
    local_time_fails = true;
    const std::string answer = Answer(device, 0, "");
    local_time_fails = false;
    EXPECT_EQ(answer, expected) << "data valid flag " << int{data_valid};
  }
}

TEST_F(GenJsonDataTest, ValueQueryAfterACacheLoadIsNotSupported) {
  EXPECT_EQ(Answer(device, 1, "1#回风温度"), "out_of_range: 数据未就绪");
  const auto record = ZeroImage();
  CaptureStdout([&] {
    ASSERT_EQ(
        device.LoadFromCache(reinterpret_cast<const unsigned char*>(record.get()), sizeof *record),
        1);
  });
  EXPECT_EQ(Answer(device, 1, "1#回风温度"), "out_of_range: 不支持变量");
}

}  // namespace
}  // namespace morla_test

// The unit's switch states, set points, group-control settings, supervision on/off state,
// run-time counters and supply switches, in the order of its register map.
#ifndef PRESENTATION_STATUS_CATALOGUE_H_
#define PRESENTATION_STATUS_CATALOGUE_H_

#include "presentation/signal_rows.h"

namespace morla {

// clang-format off
inline constexpr EnumText kOnOffTexts[]             = {{0, "关闭"}, {1, "开启"}};
inline constexpr EnumText kGroupControlModeTexts[]  = {{0, "独立"}, {1, "群控"}};
inline constexpr EnumText kMasterStandbyTexts[]     = {{0, "自动"}, {1, "主机"}, {2, "备机"}};
inline constexpr EnumText kSupervisionOnOffTexts[]  = {{21, "开机"}, {23, "关机"}};
inline constexpr EnumText kBreakerStateTexts[]      = {{0, "分闸"}, {1, "合闸"}, {2, "脱扣"}};
inline constexpr EnumText kMainSupplyTexts[]        = {{0, "S1"}, {1, "S2"}};

inline constexpr TextSet kOnOff            = TextSetOf(kOnOffTexts);
inline constexpr TextSet kGroupControlMode = TextSetOf(kGroupControlModeTexts);
inline constexpr TextSet kMasterStandby    = TextSetOf(kMasterStandbyTexts);
inline constexpr TextSet kSupervisionOnOff = TextSetOf(kSupervisionOnOffTexts);
inline constexpr TextSet kBreakerState     = TextSetOf(kBreakerStateTexts);
inline constexpr TextSet kMainSupply       = TextSetOf(kMainSupplyTexts);

// Set points, sensitivities, alarm points, the rotation time and the run-time counters.
inline constexpr NumericRow kStatusNumbers[] = {
    // key                 block  reg   divisor
    {"温度设定点",         768,   768,  10},  // temperature set-point
    {"温度灵敏度",         768,   769,  10},  // temperature sensitivity
    {"除湿设定点",         768,   770,  10},  // dehumidification set-point
    {"除湿灵敏度",         768,   771,  10},  // dehumidification sensitivity
    {"回风高温告警点",     768,   772,  10},  // return-air high-temperature alarm point
    {"回风低温告警点",     768,   773,  10},  // return-air low-temperature alarm point
    {"回风高湿告警点",     768,   774,  10},  // return-air high-humidity alarm point
    {"回风低湿告警点",     768,   775,  10},  // return-air low-humidity alarm point
    {"压差设定点",         768,   776,  10},  // differential-pressure set-point
    {"压差灵敏度",         768,   777,  10},  // differential-pressure sensitivity
    {"出风高温告警点",     768,   782,  10},  // supply-air high-temperature alarm point
    {"出风低温告警点",     768,   783,  10},  // supply-air low-temperature alarm point
    {"出风高湿告警点",     768,   784,  10},  // supply-air high-humidity alarm point
    {"出风低湿告警点",     768,   785,  10},  // supply-air low-humidity alarm point
    {"加湿设定点",         768,   786,  10},  // humidification set-point
    {"加湿灵敏度",         768,   787,  10},  // humidification sensitivity
    {"加热设定点",         768,   788,  10},  // heating set-point
    {"加热灵敏度",         768,   789,  10},  // heating sensitivity
    {"回风温度设定点",     768,   790,  10},  // return-air temperature set-point
    {"出风温度设定点",     768,   791,  10},  // supply-air temperature set-point
    {"风机回风温度设定点", 768,   792,  10},  // fan return-air temperature set-point
    {"风机出风温度设定点", 768,   793,  10},  // fan supply-air temperature set-point
    {"风机温度灵敏度",     768,   794,  10},  // fan temperature sensitivity
    {"风机温差设定点",     768,   795,  10},  // fan temperature-difference set-point
    {"送风除湿设定点",     768,   796,  10},  // supply-air dehumidification set-point
    {"群控轮巡时间",       768,   802,  0},   // group-control rotation time
    {"内风机运行时间",     1792,  1792, 0},   // indoor fan run time
    {"1#电加热运行时间",   1792,  1793, 0},   // electric heater 1 run time
    {"2#电加热运行时间",   1792,  1794, 0},   // electric heater 2 run time
    {"加湿器运行时间",     1792,  1796, 0},   // humidifier run time
    {"机组运行时间",       1792,  1800, 0},   // unit run time
    {"制冷运行时间",       1792,  1801, 0},   // cooling run time
    {"加热运行时间",       1792,  1802, 0},   // heating run time
    {"除湿运行时间",       1792,  1803, 0},   // dehumidifying run time
    {"加湿运行时间",       1792,  1804, 0},   // humidifying run time
    {"1#外风机运行时间",   1792,  1805, 0},   // outdoor fan 1 run time
    {"2#外风机运行时间",   1792,  1806, 0},   // outdoor fan 2 run time
    {"1#DX模式运行时间",   1792,  1807, 0},   // DX mode 1 run time
    {"2#DX模式运行时间",   1792,  1808, 0},   // DX mode 2 run time
    {"1#IF模式运行时间",   1792,  1809, 0},   // IF mode 1 run time
    {"2#IF模式运行时间",   1792,  1810, 0},   // IF mode 2 run time
    {"1#气动热管运行时间", 1792,  1811, 0},   // pneumatic heat pipe 1 run time
    {"2#气动热管运行时间", 1792,  1812, 0},   // pneumatic heat pipe 2 run time
};

// Switch states, group-control modes, the supervision on/off state and the supply switches.
inline constexpr EnumRow kStatusTexts[] = {
    // key              block  reg   texts
    {"内风机",          512,   512,  &kOnOff},             // indoor fan
    {"1#压缩机",        512,   513,  &kOnOff},             // compressor 1
    {"2#压缩机",        512,   514,  &kOnOff},             // compressor 2
    {"1#电加热",        512,   515,  &kOnOff},             // electric heater 1
    {"2#电加热",        512,   516,  &kOnOff},             // electric heater 2
    {"加湿",            512,   518,  &kOnOff},             // humidifying
    {"1#外风机",        512,   519,  &kOnOff},             // outdoor fan 1
    {"2#外风机",        512,   520,  &kOnOff},             // outdoor fan 2
    {"IF制冷泵",        512,   526,  &kOnOff},             // IF refrigeration pump
    {"湿膜加湿",        512,   527,  &kOnOff},             // wet-film humidifier
    {"红外加湿",        512,   528,  &kOnOff},             // infrared humidifier
    {"系统开关机状态",  512,   532,  &kOnOff},             // system on/off state
    {"制冷",            512,   537,  &kOnOff},             // cooling
    {"加热",            512,   538,  &kOnOff},             // heating
    {"除湿",            512,   539,  &kOnOff},             // dehumidifying
    {"送风风阀",        512,   548,  &kOnOff},             // supply-air damper
    {"回风风阀",        512,   549,  &kOnOff},             // return-air damper
    {"2#IFOTO泵",       512,   565,  &kOnOff},             // IFOTO pump 2
    {"群控模式",        768,   800,  &kGroupControlMode},  // group-control mode
    {"群控主备模式",    768,   801,  &kMasterStandby},     // group-control master/standby role
    {"监控开关机",      1024,  1024, &kSupervisionOnOff},  // on/off set by the supervision system
    {"S1开关/触头状态", 2560,  2560, &kBreakerState},      // switch/contact state of supply S1
    {"S2开关/触头状态", 2560,  2561, &kBreakerState},      // switch/contact state of supply S2
    {"主电选择",        2572,  2572, &kMainSupply},        // which supply is the main supply
};
// clang-format on

static_assert(sizeof(kStatusNumbers) / sizeof(kStatusNumbers[0]) == 43, "43 numeric settings");
static_assert(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]) == 24, "24 enumerated states");
static_assert(RowsInsideTheirBlocks(kStatusNumbers) && RowsInsideTheirBlocks(kStatusTexts),
              "every status register inside its block");

}  // namespace morla

#endif  // PRESENTATION_STATUS_CATALOGUE_H_

// The measured numeric signals the data document publishes, in the order of the unit's register
// map. Registers 287 to 293 come from the second copy (block 287), register 295 from the first
// (block 283). The two energy words are separate signals, each divided on its own.
#ifndef PRESENTATION_ANALOG_CATALOGUE_H_
#define PRESENTATION_ANALOG_CATALOGUE_H_

#include "presentation/signal_rows.h"

namespace morla {

// clang-format off
inline constexpr NumericRow kAnalogSignals[] = {
    // key                 block  reg    divisor
    {"软件版本",           1,     1,     0},     // software version
    {"1#回风温度",         256,   256,   10},    // return-air temperature 1
    {"2#回风温度",         256,   257,   10},    // return-air temperature 2
    {"3#回风温度",         256,   258,   10},    // return-air temperature 3
    {"1#出风温度",         256,   261,   10},    // supply-air temperature 1
    {"2#出风温度",         256,   262,   10},    // supply-air temperature 2
    {"3#出风温度",         256,   263,   10},    // supply-air temperature 3
    {"1#室外温度",         256,   264,   10},    // outdoor temperature 1
    {"1#回风湿度",         256,   269,   10},    // return-air humidity 1
    {"1#出风湿度",         256,   270,   10},    // supply-air humidity 1
    {"3#回风湿度",         256,   271,   10},    // return-air humidity 3
    {"滤网压差",           256,   276,   10},    // filter differential pressure
    {"加湿电流",           256,   279,   0},     // humidifier current
    {"电压检测",           256,   280,   0},     // measured voltage
    {"1#冷凝压力",         283,   283,   0},     // condensing pressure 1
    {"2#冷凝压力",         283,   284,   0},     // condensing pressure 2
    {"1#低压压力",         283,   285,   0},     // low-side pressure 1
    {"2#低压压力",         283,   286,   0},     // low-side pressure 2
    {"冷热通道压差",       283,   295,   10},    // cold/hot aisle differential pressure
    {"1#高压压力",         40977, 40977, 0},     // high-side pressure 1
    {"2#高压压力",         40977, 40978, 0},     // high-side pressure 2
    {"1#冷凝温度",         287,   287,   10},    // condensing temperature 1
    {"2#冷凝温度",         287,   288,   10},    // condensing temperature 2
    {"1#吸气温度",         287,   289,   10},    // suction temperature 1
    {"2#吸气温度",         287,   290,   10},    // suction temperature 2
    {"1#排气温度",         287,   291,   10},    // discharge temperature 1
    {"2#排气温度",         287,   292,   10},    // discharge temperature 2
    {"1#泵出口温度",       287,   293,   10},    // pump outlet temperature 1
    {"1#外扩温度",         287,   298,   10},    // extension temperature sensor 1
    {"2#外扩温度",         287,   299,   10},    // extension temperature sensor 2
    {"3#外扩温度",         287,   300,   10},    // extension temperature sensor 3
    {"4#外扩温度",         287,   301,   10},    // extension temperature sensor 4
    {"5#外扩温度",         287,   302,   10},    // extension temperature sensor 5
    {"6#外扩温度",         287,   303,   10},    // extension temperature sensor 6
    {"7#外扩温度",         287,   304,   10},    // extension temperature sensor 7
    {"8#外扩温度",         287,   305,   10},    // extension temperature sensor 8
    {"9#外扩温度",         287,   306,   10},    // extension temperature sensor 9
    {"10#外扩温度",        287,   307,   10},    // extension temperature sensor 10
    {"11#外扩温度",        287,   308,   10},    // extension temperature sensor 11
    {"12#外扩温度",        287,   309,   10},    // extension temperature sensor 12
    {"13#外扩温度",        287,   310,   10},    // extension temperature sensor 13
    {"14#外扩温度",        287,   311,   10},    // extension temperature sensor 14
    {"15#外扩温度",        287,   312,   10},    // extension temperature sensor 15
    {"16#外扩温度",        287,   313,   10},    // extension temperature sensor 16
    {"17#外扩温度",        287,   314,   10},    // extension temperature sensor 17
    {"18#外扩温度",        287,   315,   10},    // extension temperature sensor 18
    {"1#外扩湿度",         287,   316,   10},    // extension humidity sensor 1
    {"2#外扩湿度",         287,   317,   10},    // extension humidity sensor 2
    {"3#外扩湿度",         287,   318,   10},    // extension humidity sensor 3
    {"4#外扩湿度",         287,   319,   10},    // extension humidity sensor 4
    {"5#外扩湿度",         287,   320,   10},    // extension humidity sensor 5
    {"6#外扩湿度",         287,   321,   10},    // extension humidity sensor 6
    {"7#外扩湿度",         287,   322,   10},    // extension humidity sensor 7
    {"8#外扩湿度",         287,   323,   10},    // extension humidity sensor 8
    {"9#外扩湿度",         287,   324,   10},    // extension humidity sensor 9
    {"10#外扩湿度",        287,   325,   10},    // extension humidity sensor 10
    {"11#外扩湿度",        287,   326,   10},    // extension humidity sensor 11
    {"12#外扩湿度",        287,   327,   10},    // extension humidity sensor 12
    {"13#外扩湿度",        287,   328,   10},    // extension humidity sensor 13
    {"14#外扩湿度",        287,   329,   10},    // extension humidity sensor 14
    {"15#外扩湿度",        287,   330,   10},    // extension humidity sensor 15
    {"16#外扩湿度",        287,   331,   10},    // extension humidity sensor 16
    {"17#外扩湿度",        287,   332,   10},    // extension humidity sensor 17
    {"18#外扩湿度",        287,   333,   10},    // extension humidity sensor 18
    {"2#出风湿度",         287,   334,   10},    // supply-air humidity 2
    {"3#出风湿度",         287,   335,   10},    // supply-air humidity 3
    {"2#回风湿度",         287,   336,   10},    // return-air humidity 2
    {"1#变频器功率",       287,   349,   10},    // inverter power 1
    {"2#变频器功率",       287,   350,   10},    // inverter power 2
    {"2#室外温度",         287,   356,   10},    // outdoor temperature 2
    {"2#泵出口温度",       287,   357,   10},    // pump outlet temperature 2
    {"机组功率",           287,   358,   0},     // unit power
    {"机组总能耗高地址",   287,   359,   1000},  // unit total energy, high word
    {"机组总能耗低地址",   287,   360,   1000},  // unit total energy, low word
    {"1#泵进口压力",       287,   362,   100},   // pump inlet pressure 1
    {"2#泵进口压力",       287,   363,   100},   // pump inlet pressure 2
    {"1#泵出口压力",       287,   364,   100},   // pump outlet pressure 1
    {"2#泵出口压力",       287,   365,   100},   // pump outlet pressure 2
    {"喷雾模块室外温度",   41168, 41168, 10},    // spray module outdoor temperature
    {"喷雾模块泵出口压力", 41168, 41169, 0},     // spray module pump outlet pressure
    {"风机转速",           512,   536,   10},    // fan speed
    {"1#外风机转速",       512,   542,   10},    // outdoor fan speed 1
    {"2#外风机转速",       512,   543,   10},    // outdoor fan speed 2
    {"1#变频器运行频率",   512,   544,   0},     // inverter running frequency 1
    {"2#变频器运行频率",   512,   545,   0},     // inverter running frequency 2
    {"1#变频器运行转速",   512,   546,   0},     // inverter running speed 1
    {"2#变频器运行转速",   512,   547,   0},     // inverter running speed 2
};
// clang-format on

static_assert(sizeof(kAnalogSignals) / sizeof(kAnalogSignals[0]) == 87, "87 analog signals");
static_assert(RowsInsideTheirBlocks(kAnalogSignals), "every analog register inside its block");

}  // namespace morla

#endif  // PRESENTATION_ANALOG_CATALOGUE_H_

#include <stdexcept>

#include "device/morla.h"

double MORLA::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

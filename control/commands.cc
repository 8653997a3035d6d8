#include "device/morla.h"

int MORLA::DeviceIoControl(int command, const void* input, int input_length, void* output,
                           int output_length, int& result_length) {
  return SMDVDevice::DeviceIoControl(command, input, input_length, output, output_length,
                                     result_length);
}

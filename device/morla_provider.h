// The provider of MORLA devices, handed to the host by get_providers.
#ifndef DEVICE_MORLA_PROVIDER_H_
#define DEVICE_MORLA_PROVIDER_H_

#include "host/smd_device.h"

class MORLAProvider : public SMDSPDeviceProvider {
 public:
  ~MORLAProvider() override;

  // SMDSPDeviceProvider
  // A new device in its initial state; the caller owns it. Devices do not refer to the provider.
  SMDSPDevice* create() const override;
};

#endif  // DEVICE_MORLA_PROVIDER_H_

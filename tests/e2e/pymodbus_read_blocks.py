"""Reads register blocks from a Modbus unit with pymodbus and prints them.

A peer that none of the unit simulator's code is shared with: it reads each block given with
--blocks (FIRST:COUNT,...) from slave 1 with function 03 and prints one line "register=value"
per register, in block order. Exits 1 with a message on the first failed read.

  pymodbus_read_blocks.py (--tcp HOST:PORT | --serial DEVICE) --blocks 1:1,256:25,...
"""
import argparse
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient


def main():
    parser = argparse.ArgumentParser()
    line = parser.add_mutually_exclusive_group(required=True)
    line.add_argument("--tcp")
    line.add_argument("--serial")
    parser.add_argument("--blocks", required=True)
    parser.add_argument("--slave", type=int, default=1)
    args = parser.parse_args()

    if args.tcp:
        host, port = args.tcp.rsplit(":", 1)
        client = ModbusTcpClient(host, port=int(port), timeout=5)
    else:
        client = ModbusSerialClient(port=args.serial, baudrate=9600, timeout=5)
    if not client.connect():
        print("cannot connect", file=sys.stderr)
        return 1
    try:
        for block in args.blocks.split(","):
            first, count = (int(part) for part in block.split(":"))
            answer = client.read_holding_registers(first, count, slave=args.slave)
            if answer.isError():
                print(f"read of {first} ({count}) failed: {answer}", file=sys.stderr)
                return 1
            for offset, value in enumerate(answer.registers[:count]):
                print(f"{first + offset}={value}")
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

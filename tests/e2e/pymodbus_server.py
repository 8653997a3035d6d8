"""A Modbus TCP unit served by pymodbus from a register file.

A peer that none of the bench host's code is shared with. It serves the whole holding-register
space of slave 1 (function 03, and writes), with the values of REGISTER_FILE (lines
"register=value", "#" comments) and 0 elsewhere, on 127.0.0.1 at a free port. Once serving it
prints "listening on tcp 127.0.0.1:PORT" and runs until it is terminated.

  pymodbus_server.py REGISTER_FILE
"""
import asyncio
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer


def read_registers(path):
    values = [0] * 65536
    with open(path, encoding="utf-8") as registers:
        for line in registers:
            line = line.split("#", 1)[0].strip()
            if line:
                register, value = line.split("=", 1)
                values[int(register)] = int(value)
    return values


async def serve(values):
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, values), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves={1: store}, single=False),
                             address=("127.0.0.1", 0))
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"listening on tcp 127.0.0.1:{port}", flush=True)
    await task


def main():
    asyncio.run(serve(read_registers(sys.argv[1])))


if __name__ == "__main__":
    main()

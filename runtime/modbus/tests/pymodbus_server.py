"""A Modbus server on pymodbus, for the client's end-to-end test.

usage: pymodbus_server.py udp | ascii DEVICE
Serves 100 registers and bits of each kind for any unit, over UDP in the MBAP
form on a loopback port the system chooses, or in ASCII on a serial device.
Input register i holds 500 + i. Prints "udp PORT" (UDP) and "ready" once it
serves.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer, ModbusUdpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusSocketFramer

logging.disable(logging.CRITICAL)


def context():
    # pymodbus addresses a block from 1: a block starting at 0 keeps wire
    # address a in its slot a + 1.
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * 101),
        co=ModbusSequentialDataBlock(0, [0] * 101),
        hr=ModbusSequentialDataBlock(0, [0] * 101),
        ir=ModbusSequentialDataBlock(0, [0] + [500 + i for i in range(100)]),
    )
    return ModbusServerContext(slaves=store, single=True)


async def serve_udp():
    server = ModbusUdpServer(context(), ModbusSocketFramer, address=("127.0.0.1", 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("udp", server.protocol.get_extra_info("sockname")[1])
    print("ready", flush=True)
    await task


async def serve_ascii(device):
    server = ModbusSerialServer(context(), ModbusAsciiFramer, port=device, baudrate=9600)
    await server.start()
    print("ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    if sys.argv[1] == "udp":
        asyncio.run(serve_udp())
    else:
        asyncio.run(serve_ascii(sys.argv[2]))

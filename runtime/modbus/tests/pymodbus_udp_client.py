"""A Modbus master over UDP on pymodbus, for the slave service's UDP test.

usage: pymodbus_udp_client.py PORT mbap|rtu UNIT
Prints one line per request: its name, then "ok" and the values or
"exception N", or "none" when nothing usable came back.
"""
import logging
import sys

from pymodbus.client import ModbusUdpClient
from pymodbus.exceptions import ModbusException
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.other_message import ReportSlaveIdRequest
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

logging.disable(logging.CRITICAL)


def show(name, call):
    try:
        reply = call()
    except ModbusException:
        print(name, "none")
        return
    if reply is None or not hasattr(reply, "function_code"):
        print(name, "none")
    elif reply.function_code & 0x80:
        print(name, "exception", reply.exception_code)
    elif hasattr(reply, "registers"):
        print(name, "ok", *reply.registers)
    elif hasattr(reply, "bits"):
        print(name, "ok", *[int(b) for b in reply.bits])
    elif hasattr(reply, "information"):
        print(name, "ok", *[reply.information[k].decode() for k in sorted(reply.information)])
    elif hasattr(reply, "identifier"):
        print(name, "ok", reply.identifier.hex())
    elif hasattr(reply, "message"):
        print(name, "ok", *[f"{word:04x}" for word in reply.message])
    else:
        print(name, "ok")


def main():
    port, form, unit = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    framer = ModbusRtuFramer if form == "rtu" else ModbusSocketFramer
    client = ModbusUdpClient("127.0.0.1", port=port, framer=framer, timeout=1, retries=0)
    client.connect()
    show("write_registers", lambda: client.write_registers(10, [1, 2, 3], slave=unit))
    show("read_holding", lambda: client.read_holding_registers(10, 3, slave=unit))
    show("write_register", lambda: client.write_register(12, 0xBEEF, slave=unit))
    show("read_holding_again", lambda: client.read_holding_registers(12, 1, slave=unit))
    show("write_coil", lambda: client.write_coil(101, True, slave=unit))
    show("write_coils", lambda: client.write_coils(104, [True, False, True], slave=unit))
    show("read_coils", lambda: client.read_coils(100, 8, slave=unit))
    show("read_discrete", lambda: client.read_discrete_inputs(0, 8, slave=unit))
    show("read_input", lambda: client.read_input_registers(65534, 2, slave=unit))
    show("read_past_area", lambda: client.read_holding_registers(199, 5, slave=unit))
    show("read_too_many", lambda: client.read_holding_registers(0, 126, slave=unit))
    show("diagnostics", lambda: client.diag_query_data(msg=0x1234, slave=unit))
    # Over UDP this pymodbus needs the length of an RTU reply before it comes,
    # which it does not know for these two.
    if form != "rtu":
        show("report_id", lambda: client.execute(ReportSlaveIdRequest(slave=unit)))
        show("identification", lambda: client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, slave=unit)))
    show("other_unit", lambda: client.read_holding_registers(10, 1, slave=7))
    client.close()


if __name__ == "__main__":
    main()

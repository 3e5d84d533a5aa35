"""A GUI engine made with zeep (lxml) from the served WSDL: Connect, "Client.OnClientInit",
then one event whose values text is read from a file; prints that event's answer exactly.

    python3 zeep_event_client.py WSDL_FILE EVENT VALUES_FILE
"""
import sys

import zeep


def main():
    wsdl, event, values_file = sys.argv[1:4]
    with open(values_file, "rb") as f:
        values = f.read().decode("utf-8")
    client = zeep.Client(wsdl)
    connected = client.service.Connect(ServerUserID="", RequestID="1")
    session = connected["ServerUserID"]
    client.service.ExecuteEvent(ServerUserID=session, RequestID="2", SenderClass="",
                                SenderName="", SenderType="", EventName="Client.OnClientInit",
                                EventValues="{\r\n;\r\nIPAddress\r\n127.0.0.1\r\n;\r\n}\r\n")
    answer = client.service.ExecuteEvent(ServerUserID=session, RequestID="3", SenderClass="",
                                         SenderName="", SenderType="", EventName=event,
                                         EventValues=values)
    sys.stdout.buffer.write(answer["return"].encode("utf-8"))


if __name__ == "__main__":
    main()

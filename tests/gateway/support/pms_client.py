"""A patent management system made with zeep from the served WSDL of either gateway path.
zeep sends neither SOAP with Attachments nor XOP itself: the transports below wrap its
envelope into a multipart/related message, as such a client's own code would. Answers come
back through zeep's own multipart and XOP reading.

    python3 pms_client.py WSDL_FILE soap|mtom OPERATION META_FILE ATTACHMENT_FILE|- OUT_PREFIX

Writes OUT_PREFIX.xml (the answer's PMSResponse) and, when the answer carries one,
OUT_PREFIX.zip (its attachment).
"""
import base64
import sys
import uuid

import zeep
from lxml import etree
from zeep.transports import Transport

XOP = "http://www.w3.org/2004/08/xop/include"
BOUNDARY = "pms-client-boundary"


def multipart(parts, start_type):
    body = b""
    for content_id, content_type, payload in parts:
        body += (b"--" + BOUNDARY.encode() + b"\r\nContent-Type: " + content_type.encode() +
                 b"\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <" + content_id.encode() +
                 b">\r\n\r\n" + payload + b"\r\n")
    return body + b"--" + BOUNDARY.encode() + b"--\r\n"


class SwATransport(Transport):
    """The envelope as the root part, the file as a second part with the content id."""

    def __init__(self, attachment, content_id):
        super().__init__()
        self.attachment = attachment
        self.content_id = content_id

    def post_xml(self, address, envelope, headers):
        message = etree.tostring(envelope, xml_declaration=True, encoding="utf-8")
        if self.attachment is None:
            return self.post(address, message, headers)
        body = multipart([("envelope", "text/xml; charset=utf-8", message),
                          (self.content_id, "application/zip", self.attachment)], "text/xml")
        headers = dict(headers)
        headers["Content-Type"] = "multipart/related; type=\"text/xml\"; boundary=" + BOUNDARY
        return self.post(address, body, headers)


class MTOMTransport(Transport):
    """The base64 text of the body's Attachment replaced by an XOP include of a binary part."""

    def __init__(self, content_id):
        super().__init__()
        self.content_id = content_id

    def post_xml(self, address, envelope, headers):
        parts = []
        for node in envelope.iter("{http://tempuri.org/}Attachment"):
            if node.text:
                parts.append((self.content_id, "application/octet-stream", base64.b64decode(node.text)))
                node.text = None
                include = etree.SubElement(node, "{%s}Include" % XOP)
                include.set("href", "cid:" + self.content_id)
        message = etree.tostring(envelope, xml_declaration=True, encoding="utf-8")
        start = "<http://tempuri.org/0>"
        body = multipart([("http://tempuri.org/0", "application/xop+xml;charset=utf-8;type=\"text/xml\"",
                           message)] + parts, "application/xop+xml")
        headers = dict(headers)
        headers["Content-Type"] = ("multipart/related; type=\"application/xop+xml\";start=\"%s\";"
                                   "boundary=\"%s\";start-info=\"text/xml\"" % (start, BOUNDARY))
        return self.post(address, body, headers)


def main():
    wsdl, path, operation, meta_file, attachment_file, out = sys.argv[1:7]
    with open(meta_file, "rb") as f:
        meta = f.read().decode("utf-8")
    attachment = None
    if attachment_file != "-":
        with open(attachment_file, "rb") as f:
            attachment = f.read()
    content_id = "pkg" + uuid.uuid4().hex[:8]
    answer_zip = None
    if path == "soap":
        client = zeep.Client(wsdl, transport=SwATransport(attachment, content_id))
        args = {"meta": meta}
        if attachment is not None:
            args["attachment"] = {"href": "cid:" + content_id}
        result = getattr(client.service, operation)(**args)
        if hasattr(result, "attachments"):  # a multipart answer
            pack, result = result, result.root
            href = result["rattachment"]["href"]
            part = pack.get_by_content_id("<%s>" % href.split(":", 1)[1])
            answer_zip = part.content
        response = result["PMSResponse"]
    else:
        client = zeep.Client(wsdl, transport=MTOMTransport(content_id))
        result = getattr(client.service, operation)(
            Attachment=attachment, _soapheaders={"meta": meta})
        response = result.header.PMSResponse if hasattr(result, "header") else None
        body = result.body if hasattr(result, "body") else result
        answer_zip = body["Attachment"] if body is not None else None
    with open(out + ".xml", "wb") as f:
        f.write((response or "").encode("utf-8"))
    if answer_zip is not None:
        with open(out + ".zip", "wb") as f:
            f.write(answer_zip)


if __name__ == "__main__":
    main()

"""The reference Corvex receiver: the peer our client is tested against.

Written from the protocol description with its own cryptography (Debian's
python3-cryptography, plain integers for SRP); it shares no code with the
client. Run with /usr/bin/python3.
"""

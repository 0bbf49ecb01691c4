#!/usr/bin/env python3
"""The secure channel against an independent Noise implementation (dissononce).

Runs Noise_NX_25519_ChaChaPoly_SHA256 with our prologue: dissononce as the gateway
against our HandshakeInitiator, and dissononce as the client against our
HandshakeResponder (the C++ side is secure_interop_peer, given as the first argument),
once for each frame cipher the payloads can agree on (the hello's payload is the set of
ciphers offered, the reply's the one chosen: 1 ChaCha20-Poly1305, 2 AES-256-GCM with
Noise's AESGCM nonce).
From dissononce's Split() keys this script derives the channel keys itself (BLAKE2b as
libsodium's crypto_kdf_derive_from_key, Noise's REKEY for epoch 1) and opens and seals
one stream message and sealed frames each way. Exit 77 (skipped) without dissononce.
"""
import hashlib
import struct
import subprocess
import sys

try:
    from dissononce.cipher.chachapoly import ChaChaPolyCipher
    from dissononce.dh.x25519.x25519 import X25519DH
    from dissononce.hash.sha256 import SHA256Hash
    from dissononce.processing.handshakepatterns.interactive.NX import NXHandshakePattern
    from dissononce.processing.impl.cipherstate import CipherState
    from dissononce.processing.impl.handshakestate import HandshakeState
    from dissononce.processing.impl.symmetricstate import SymmetricState
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
except ImportError as missing:
    print(f"skipped: {missing} (apt-get install python3-dissononce python3-cryptography)")
    sys.exit(77)

PROLOGUE = b"VaraVED tunnel 1"
SEALED_FRAME_TYPE = 0x1023
EPOCH_SECONDS = 120
CHACHA, AES = 1, 2


def handshake_state(initiator, static=None):
    symmetric = SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash())
    state = HandshakeState(symmetric, X25519DH())
    state.initialize(NXHandshakePattern(), initiator, PROLOGUE, s=static)
    assert state.protocol_name == "Noise_NX_25519_ChaChaPoly_SHA256", state.protocol_name
    return state


def kdf(key, subkey_id, context):
    """libsodium's crypto_kdf_derive_from_key: keyed BLAKE2b-256 of nothing."""
    return hashlib.blake2b(b"", digest_size=32, key=key,
                           salt=struct.pack("<Q", subkey_id) + bytes(8),
                           person=context + bytes(8)).digest()


def nonce(counter):
    return bytes(4) + struct.pack("<Q", counter)


def aead(cipher, key):
    """The frame AEAD and its Noise nonce: ChaChaPoly little-endian, AESGCM big-endian."""
    if cipher == AES:
        return AESGCM(key), lambda counter: bytes(4) + struct.pack(">Q", counter)
    return ChaCha20Poly1305(key), nonce


def rekey(key, cipher=CHACHA):
    box, nonce_of = aead(cipher, key)
    return box.encrypt(nonce_of(2**64 - 1), bytes(32), b"")[:32]


class Peer:
    def __init__(self, program, *arguments):
        self.process = subprocess.Popen([program, *arguments], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def receive(self):
        line = self.process.stdout.readline().strip()
        if not line:
            raise AssertionError(f"the peer said nothing (exit {self.process.poll()})")
        return line

    def ask(self, line):
        self.send(line)
        return self.receive()

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=30) == 0, "the peer failed"


def check_channels(peer, send_key, receive_key, cipher):
    """send_key: the Split() key of our side's direction towards the peer."""
    # Stream channel, one message each way.
    peer_stream = kdf(receive_key, 1, b"vvstream")
    our_stream = kdf(send_key, 1, b"vvstream")
    sealed = bytes.fromhex(peer.ask("stream-seal " + b"login please".hex()))
    assert ChaCha20Poly1305(peer_stream).decrypt(nonce(0), sealed, b"") == b"login please"
    message = ChaCha20Poly1305(our_stream).encrypt(nonce(0), b"config here", b"")
    assert peer.ask("stream-open " + message.hex()) == "opened " + b"config here".hex()

    # Sealed frames from the peer: epoch 0, then epoch 1 once kEpochSeconds passed.
    frame_key = kdf(receive_key, 2, b"vvframes")
    frame = bytes(range(256)) * 5 + bytes(120)  # 1400 bytes
    for now, epoch, counter, key in ((0, 0, 0, frame_key), (1, 0, 1, frame_key),
                                     (EPOCH_SECONDS, 1, 0, rekey(frame_key, cipher))):
        datagram = bytes.fromhex(peer.ask(f"seal {now} {frame.hex()}"))
        header = datagram[:12]
        assert struct.unpack(">HHQ", header) == (SEALED_FRAME_TYPE, epoch, counter), header.hex()
        box, nonce_of = aead(cipher, key)
        assert box.decrypt(nonce_of(counter), datagram[12:], header) == frame

    # Sealed frames to the peer: epoch 0, counter 7, and a copy of it (replayed), then
    # epoch 1, which the peer takes once it authenticates.
    our_frame_key = kdf(send_key, 2, b"vvframes")
    for epoch, counter, key, expected in ((0, 7, our_frame_key, "opened"),
                                          (0, 7, our_frame_key, "replayed"),
                                          (1, 0, rekey(our_frame_key, cipher), "opened")):
        header = struct.pack(">HHQ", SEALED_FRAME_TYPE, epoch, counter)
        box, nonce_of = aead(cipher, key)
        datagram = header + box.encrypt(nonce_of(counter), frame, header)
        answer = peer.ask(f"open 5 {datagram.hex()}")
        if expected == "opened":
            assert answer == "opened " + frame.hex(), answer[:40]
        else:
            assert answer == expected, answer


def our_initiator_against_their_responder(program, preferred):
    """dissononce's gateway picks `preferred` when our hello offers it."""
    gateway = X25519DH().generate_keypair()
    responder = handshake_state(False, gateway)
    peer = Peer(program, "initiator")
    hello = bytes.fromhex(peer.receive())
    assert len(hello) == 33
    offered = bytearray()
    responder.read_message(hello, offered)
    assert len(offered) == 1 and offered[0] & CHACHA, offered.hex()
    cipher = preferred if offered[0] & preferred else CHACHA
    reply = bytearray()
    client_to_gateway, gateway_to_client = responder.write_message(bytes([cipher]), reply)
    assert len(reply) == 97
    assert peer.ask(reply.hex()) == gateway.public.data.hex(), "the peer saw another static key"
    check_channels(peer, gateway_to_client._key, client_to_gateway._key, cipher)
    peer.close()

    # A reply to someone else's hello does not authenticate.
    peer = Peer(program, "initiator")
    peer.receive()
    assert peer.ask(reply.hex()) == "refused"
    assert peer.process.wait(timeout=30) == 1
    return offered[0]


def our_responder_against_their_initiator(program, offer, expected):
    """dissononce's client offers `offer`; our gateway must choose `expected`."""
    gateway = X25519DH().generate_keypair()
    initiator = handshake_state(True)
    hello = bytearray()
    initiator.write_message(bytes([offer]), hello)
    assert len(hello) == 33
    peer = Peer(program, "responder", gateway.private.data.hex())
    reply = bytes.fromhex(peer.ask(hello.hex()))
    assert len(reply) == 97
    chosen = bytearray()
    client_to_gateway, gateway_to_client = initiator.read_message(reply, chosen)
    assert initiator.rs.data == gateway.public.data
    assert list(chosen) == [expected], chosen.hex()
    check_channels(peer, client_to_gateway._key, gateway_to_client._key, expected)
    peer.close()


def main():
    program = sys.argv[1]
    ours = our_initiator_against_their_responder(program, AES)
    our_initiator_against_their_responder(program, CHACHA)
    # What our side offers is what it has: AES-256-GCM only with AES instructions.
    our_responder_against_their_initiator(program, CHACHA | AES, AES if ours & AES else CHACHA)
    our_responder_against_their_initiator(program, CHACHA, CHACHA)
    ciphers = "ChaCha20-Poly1305 and AES-256-GCM" if ours & AES else "ChaCha20-Poly1305"
    print(f"secure interop: both handshakes, stream messages and sealed frames ({ciphers}) agree")


if __name__ == "__main__":
    main()

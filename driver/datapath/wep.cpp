// Host WEP engine: RC4 with a per-frame key of IV and WEP key, CRC-32 as the
// integrity check value. Each direction keeps the first KEYSTREAM_LENGTH
// bytes of RC4 output for its current per-frame key and reuses them for every
// frame with the same key; the transmit IV changes only every IVCount frames.
#include <string.h>

#include "driver/datapath/datapath.h"

// 5 or 13: the key length WepReq selects. Reads settings only: any level, no
// lock.
static ULONG KeyLength(PADAPTER Adapter) { return ReadUlongUnlocked(&Adapter->WepReq) == 7 ? 13 : 5; }

// TRUE when WEP is on ((WepReq & 3) == 3). Reads settings only: any level, no
// lock.
BOOLEAN WepOn(PADAPTER Adapter) { return (ReadUlongUnlocked(&Adapter->WepReq) & 3) == 3; }

// The RC4 key schedule of Seed into Rc4Box. Called with Lock held, or by
// WepInit at initialization: the box is shared by both directions, so a
// schedule and the keystream after it must not be interleaved with another.
VOID Rc4KeySchedule(PADAPTER Adapter, const UCHAR* Seed, ULONG SeedLength) {
    PUCHAR Box = Adapter->Rc4Box;
    for (int K = 0; K < 256; K++) Box[K] = (UCHAR)K;
    Adapter->Rc4I = 0;
    Adapter->Rc4J = 0;
    UCHAR J = 0;
    for (int K = 0; K < 256; K++) {
        J = (UCHAR)(J + Box[K] + Seed[K % SeedLength]);
        UCHAR T = Box[K];
        Box[K] = Box[J];
        Box[J] = T;
    }
}

// The next Count bytes of RC4 output, into Destination. As Rc4KeySchedule.
static VOID Rc4Output(PADAPTER Adapter, PUCHAR Destination, ULONG Count) REQUIRES(Adapter->Lock) {
    PUCHAR Box = Adapter->Rc4Box;
    UCHAR I = (UCHAR)Adapter->Rc4I;
    UCHAR J = (UCHAR)Adapter->Rc4J;
    for (ULONG N = 0; N < Count; N++) {
        I = (UCHAR)(I + 1);
        J = (UCHAR)(J + Box[I]);
        UCHAR T = Box[I];
        Box[I] = Box[J];
        Box[J] = T;
        Destination[N] = Box[(UCHAR)(Box[I] + Box[J])];
    }
    Adapter->Rc4I = I;
    Adapter->Rc4J = J;
}

// The first KEYSTREAM_LENGTH bytes of RC4 output after a key schedule, into
// Destination. As Rc4KeySchedule.
VOID Rc4Keystream(PADAPTER Adapter, PUCHAR Destination) { Rc4Output(Adapter, Destination, KEYSTREAM_LENGTH); }

// The reflected CRC-32 table (polynomial 0xEDB88320). PASSIVE_LEVEL, from
// WepInit; no lock.
VOID CrcBuildTable(PADAPTER Adapter) {
    for (ULONG N = 0; N < 256; N++) {
        ULONG C = N;
        for (int Bit = 0; Bit < 8; Bit++) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
        Adapter->CrcTable[N] = C;
    }
    for (ULONG N = 0; N < 256; N++) {
        ULONG C = Adapter->CrcTable[N];
        Adapter->CrcSlices[0][N] = C;
        for (int K = 1; K < 4; K++) {
            C = (C >> 8) ^ Adapter->CrcTable[C & 0xFF];
            Adapter->CrcSlices[K][N] = C;
        }
    }
}

// CRC-32 over Length bytes, starting from Crc. Reads the table only, which does
// not change after WepInit: any level, no lock.
// Four bytes at a step, through the sliced tables: the same result as one
// byte at a time, which is how the tail is done.
ULONG CrcUpdate(PADAPTER Adapter, ULONG Crc, const UCHAR* Data, USHORT Length) {
    ULONG N = 0;
    for (; N + 4 <= Length; N += 4) {
        Crc ^= (ULONG)Data[N] | ((ULONG)Data[N + 1] << 8) | ((ULONG)Data[N + 2] << 16) | ((ULONG)Data[N + 3] << 24);
        Crc = Adapter->CrcSlices[3][Crc & 0xFF] ^ Adapter->CrcSlices[2][(Crc >> 8) & 0xFF] ^
              Adapter->CrcSlices[1][(Crc >> 16) & 0xFF] ^ Adapter->CrcSlices[0][Crc >> 24];
    }
    for (; N < Length; N++) Crc = (Crc >> 8) ^ Adapter->CrcTable[(Crc ^ Data[N]) & 0xFF];
    return Crc;
}

// The final complement of a CRC-32. Any level.
ULONG CrcFinish(ULONG Crc) { return ~Crc; }

// The ICV of Length bytes. As CrcUpdate.
ULONG WepIcv(PADAPTER Adapter, const UCHAR* Data, USHORT Length) {
    return CrcFinish(CrcUpdate(Adapter, 0xFFFFFFFFu, Data, Length));
}

// XORs at most KEYSTREAM_LENGTH bytes of Data with a keystream, from its first
// byte. With its callers' Lock.
static VOID XorKeystream(const UCHAR* Keystream, PUCHAR Data, USHORT Length) {
    if (Length > KEYSTREAM_LENGTH) Length = KEYSTREAM_LENGTH;
    for (USHORT N = 0; N < Length; N++) Data[N] ^= Keystream[N];
}

// XORs with the transmit keystream. DISPATCH_LEVEL from TransmitFrame, with
// Lock held.
VOID XorTxKeystream(PADAPTER Adapter, PUCHAR Data, USHORT Length) { XorKeystream(Adapter->TxKeystream, Data, Length); }

// XORs with the receive keystream. DISPATCH_LEVEL from the receive path, with
// Lock held.
VOID XorRxKeystream(PADAPTER Adapter, PUCHAR Data, USHORT Length) { XorKeystream(Adapter->RxKeystream, Data, Length); }

// The transmit key goes into TxSeed after the three IV bytes, from the slot the
// selection row names. From WepInit at initialization, or WepRekey with Lock
// held.
static VOID SelectTransmitKey(PADAPTER Adapter, ULONG Selection) REQUIRES(Adapter->Lock) {
    ULONG Slot = (Adapter->DefaultKeyId >= 1 && Adapter->DefaultKeyId <= 3) ? Adapter->DefaultKeyId : 0;
    if (Selection == WEP_SELECT_DEFAULT && ReadUlongUnlocked(&Adapter->WepReq) == 7) Slot = 0;
    COPY_TO_FIELD_AT(Adapter->TxSeed, 3, Adapter->WepKeys[Slot], KeyLength(Adapter));
}

// The transmit keystream of TxSeed. From WepInit at initialization, or with
// Lock held from WepRekey and WepIvStep.
static VOID BuildTxKeystream(PADAPTER Adapter) REQUIRES(Adapter->Lock) {
    Rc4KeySchedule(Adapter, Adapter->TxSeed, KeyLength(Adapter) + 3);
    Rc4Keystream(Adapter, Adapter->TxKeystream);
}

// Sets the host WEP engine up: IV, transmit key and keystream, CRC table,
// receive cache. PASSIVE_LEVEL, from CardInitialize before the interrupt and
// the timers start, under its escape from the lock.
VOID WepInit(PADAPTER Adapter) {
    Adapter->TxIv[0] = Adapter->TxIv[1] = Adapter->TxIv[2] = 0;
    Adapter->FramesSinceIv = 0;
    Adapter->TxIv[3] = (UCHAR)(Adapter->DefaultKeyId << 6);
    COPY_TO_FIELD(Adapter->TxSeed, Adapter->TxIv, 3);
    SelectTransmitKey(Adapter, WEP_SELECT_DEFAULT);
    CrcBuildTable(Adapter);
    // The receive cache starts with the all-zero per-frame key, so its
    // keystream must be the one of that key: a first frame with IV 00 00 00
    // and an all-zero key would otherwise be decrypted with no keystream at
    // all. An all-zero seed gives the same keystream whatever its length.
    memset(Adapter->RxSeedCache, 0, sizeof(Adapter->RxSeedCache));
    Adapter->RxSeedCacheLength = (UCHAR)(KeyLength(Adapter) + 3);
    Rc4KeySchedule(Adapter, Adapter->RxSeedCache, sizeof(Adapter->RxSeedCache));
    Rc4Keystream(Adapter, Adapter->RxKeystream);
    Adapter->RxKeystreamLength = KEYSTREAM_LENGTH;
    BuildTxKeystream(Adapter);
}

// Rebuilds the transmit key and keystream after DefaultKeyId or a key changed;
// the IV stays. DISPATCH_LEVEL, from the OID set handlers with Lock held.
VOID WepRekey(PADAPTER Adapter, ULONG Selection) {
    Adapter->TxIv[3] = (UCHAR)(Adapter->DefaultKeyId << 6);
    COPY_TO_FIELD(Adapter->TxSeed, Adapter->TxIv, 3);
    SelectTransmitKey(Adapter, Selection);
    BuildTxKeystream(Adapter);
    Adapter->FramesSinceIv = 0;
}

// Once per host-encrypted frame: after IVCount frames the 24-bit IV moves on
// and the transmit keystream is rebuilt for it. DISPATCH_LEVEL, from
// TransmitFrame with Lock held.
VOID WepIvStep(PADAPTER Adapter) {
    USHORT Count = Adapter->FramesSinceIv;
    Adapter->FramesSinceIv = (USHORT)(Count + 1);
    if (Count < Adapter->IVCount) return;
    Adapter->FramesSinceIv = 0;
    for (int N = 0; N < 3; N++) {
        Adapter->TxIv[N] = (UCHAR)(Adapter->TxIv[N] + 1);
        if (Adapter->TxIv[N] != 0) break;
    }
    Adapter->TxIv[3] = (UCHAR)(Adapter->DefaultKeyId << 6);
    COPY_TO_FIELD(Adapter->TxSeed, Adapter->TxIv, 3);
    BuildTxKeystream(Adapter);
}

// Data holds a received frame's data: IV header, ciphertext, ICV. Decrypts in
// place and checks the ICV. The receive keystream is rebuilt only when the
// per-frame key (IV and key slot) differs from the cached one, its length
// included: after a change of key length the first bytes of a seed may equal
// the cached seed's while the keystream belongs to another seed. A keystream
// is made only as long as the frame needs (its first bytes are the same
// whatever its length); a longer frame under the same key makes it again.
// DISPATCH_LEVEL, from the receive path with Lock held.
BOOLEAN WepDecrypt(PADAPTER Adapter, PUCHAR Data, USHORT DataLength) {
    // Shorter than an IV header and an ICV: nothing to check against.
    if (DataLength < 8) return FALSE;
    ULONG Length = KeyLength(Adapter);
    ULONG SeedLength = Length + 3;
    UCHAR Seed[16];
    ULONG Slot = Data[3] >> 6;
    memcpy(Seed, Data, 3);
    memcpy(&Seed[3], Adapter->WepKeys[Slot], Length);
    USHORT Needed = (USHORT)(DataLength - 4 > KEYSTREAM_LENGTH ? KEYSTREAM_LENGTH : DataLength - 4);
    if (SeedLength != Adapter->RxSeedCacheLength || memcmp(Seed, Adapter->RxSeedCache, SeedLength) != 0 ||
        Needed > Adapter->RxKeystreamLength) {
        Rc4KeySchedule(Adapter, Seed, SeedLength);
        Rc4Output(Adapter, Adapter->RxKeystream, Needed);
        COPY_TO_FIELD(Adapter->RxSeedCache, Seed, SeedLength);
        Adapter->RxSeedCacheLength = (UCHAR)SeedLength;
        Adapter->RxKeystreamLength = Needed;
    }
    XorRxKeystream(Adapter, Data + 4, (USHORT)(DataLength - 4));
    ULONG Icv = WepIcv(Adapter, Data + 4, (USHORT)(DataLength - 8));
    const UCHAR* Stored = Data + DataLength - 4;
    ULONG Received = (ULONG)Stored[0] | ((ULONG)Stored[1] << 8) | ((ULONG)Stored[2] << 16) | ((ULONG)Stored[3] << 24);
    return Icv == Received;
}

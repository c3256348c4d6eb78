// Copies into a field of a record, checked against the size of that field in
// the sanitizer and fuzz builds.
//
// AddressSanitizer sees a record such as the driver's Adapter as one block:
// a copy that runs from one field into the next stays inside the block and
// goes unseen. COPY_TO_FIELD names the field the copy starts in, so that the
// checking builds (MIREL_CHECKED_COPIES) can stop a copy longer than the room
// left in it, with the field, the lengths and the place in the source; the
// other builds (and the driver compiled for Windows) get the plain memcpy.
//
//   COPY_TO_FIELD(Field, Source, Length)            from the field's first byte
//   COPY_TO_FIELD_AT(Field, Offset, Source, Length) from byte Offset of the field
//   CHECK_FIELD_ROOM(Field, Offset, Length)         before anything else fills
//                                                   bytes Offset.. of the field
//                                                   (a read from the controller)
//
// Field is an array (Adapter->Essid, Adapter->WepKeys[Slot]); handing it a
// pointer instead does not compile in the checking builds.
#ifndef MIREL_PLATFORM_CHECKED_COPY_H
#define MIREL_PLATFORM_CHECKED_COPY_H

#include <string.h>

#if defined(MIREL_CHECKED_COPIES)
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

// The size of a field, from its type alone (the field itself is not touched,
// so the lock annotations see no access); defined for arrays only.
template <class T>
struct MirelField;
template <class T, size_t N>
struct MirelField<T[N]> {
    static constexpr size_t Bytes = sizeof(T) * N;
};
template <class T, size_t N>
struct MirelField<T (&)[N]> {
    static constexpr size_t Bytes = sizeof(T) * N;
};

inline void MirelCheckedCopy(void* Destination, size_t FieldBytes, size_t Offset, const void* Source, size_t Length,
                             const char* Field, const char* File, int Line) {
    if (Offset > FieldBytes || Length > FieldBytes - Offset) {
        fprintf(stderr,
                "ERROR: field overrun: %zu byte(s) copied to byte %zu of %s, a field of %zu byte(s), at %s:%d\n",
                Length, Offset, Field, FieldBytes, File, Line);
        fflush(stderr);
        abort();
    }
    if (Length != 0) memcpy((unsigned char*)Destination + Offset, Source, Length);
}

inline void MirelCheckRoom(size_t FieldBytes, size_t Offset, size_t Length, const char* Field, const char* File,
                           int Line) {
    if (Offset > FieldBytes || Length > FieldBytes - Offset) {
        fprintf(stderr, "ERROR: field overrun: %zu byte(s) filled from byte %zu of %s, a field of %zu byte(s), at %s:%d\n",
                Length, Offset, Field, FieldBytes, File, Line);
        fflush(stderr);
        abort();
    }
}

#define CHECK_FIELD_ROOM(Field, Offset, Length) \
    MirelCheckRoom(MirelField<decltype(Field)>::Bytes, (size_t)(Offset), (size_t)(Length), #Field, __FILE__, __LINE__)
#define COPY_TO_FIELD_AT(Field, Offset, Source, Length)                                                        \
    MirelCheckedCopy((void*)(Field), MirelField<decltype(Field)>::Bytes, (size_t)(Offset), (Source), (size_t)(Length), #Field, \
                     __FILE__, __LINE__)
#else
#define CHECK_FIELD_ROOM(Field, Offset, Length) ((void)0)
#define COPY_TO_FIELD_AT(Field, Offset, Source, Length) memcpy((unsigned char*)(Field) + (Offset), (Source), (Length))
#endif

#define COPY_TO_FIELD(Field, Source, Length) COPY_TO_FIELD_AT(Field, 0, Source, Length)

#endif  // MIREL_PLATFORM_CHECKED_COPY_H

/*
 * The broker's plug-in interface: node interface (cni*) and character and
 * exception interface (cci*).
 *
 * This is a C interface. Every function has C linkage and is exported by the
 * broker interface library (libcni.so), which the plug-in links against and
 * which the broker runtime and the test harness load the plug-in beside.
 *
 * Conventions
 *  - Most calls take a pointer to an int return code first; 0 (CCI_SUCCESS) is
 *    success. A call may accept a null return-code pointer where it says so.
 *  - Handles are opaque pointers; a null handle returned means failure.
 *  - CCI_EXCEPTION (64): an exception passed through the call and is pending
 *    for the calling thread; read it with cciGetLastExceptionData and pass it
 *    on with cciRethrowLastException.
 *  - No function writes past a buffer length it is given. A call whose output
 *    does not fit returns CCI_BUFFER_TOO_SMALL and reports the size it needs.
 *
 * This header grows with the interface library; the first slice holds the
 * shared types and the code-page converters.
 */
#ifndef DOCKEL_BROKER_CNI_H
#define DOCKEL_BROKER_CNI_H

#ifdef __cplusplus
extern "C" {
#endif

#define CNI_API __attribute__((visibility("default")))

/* One UTF-16 code unit; strings of them end with a zero unit. */
typedef unsigned short CciChar;

/* Return codes of the interface. */
#define CCI_SUCCESS 0
#define CCI_FAILURE 1
#define CCI_INV_DATA_POINTER 2     /* a required pointer argument was null */
#define CCI_INV_CODEPAGE 3         /* code page not supported (only 1208 is) */
#define CCI_INV_DATA 4             /* input text is not valid in its encoding */
#define CCI_BUFFER_TOO_SMALL 22    /* output buffer too small; size needed reported */
#define CCI_EXCEPTION 64           /* an exception is pending for this thread */
#define CCI_ATTRIBUTE_UNKNOWN 65   /* attribute name not known to the node (or no value) */
#define CCI_INVALID_DATA_VALUE 68  /* attribute value stored but rejected by the node */

/* The one code page the converters support: UTF-8. */
#define CCI_CODEPAGE_UTF8 1208

/*
 * cciMbsToUcs: converts the zero-terminated UTF-8 text `source` into UTF-16
 * in `target`, which holds `targetLength` units including the terminator.
 * Returns the number of units of the converted text without the terminator.
 * On failure *returnCode is CCI_INV_DATA_POINTER (null source, or null target
 * with a positive length), CCI_INV_CODEPAGE, CCI_INV_DATA (malformed UTF-8) or
 * CCI_BUFFER_TOO_SMALL (the result, which is the number of units needed
 * without the terminator, does not fit); target then holds an empty string
 * when targetLength > 0.
 */
CNI_API int cciMbsToUcs(int* returnCode, const char* source, CciChar* target, int targetLength,
                        int codepage);

/*
 * cciUcsToMbs: converts the zero-terminated UTF-16 text `source` into UTF-8
 * in `target`, which holds `targetLength` bytes including the terminator.
 * Returns the number of bytes of the converted text without the terminator.
 * Failures as for cciMbsToUcs; an unpaired surrogate is CCI_INV_DATA.
 */
CNI_API int cciUcsToMbs(int* returnCode, const CciChar* source, char* target, int targetLength,
                        int codepage);

#ifdef __cplusplus
}
#endif

#endif /* DOCKEL_BROKER_CNI_H */

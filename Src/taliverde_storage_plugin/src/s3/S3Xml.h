#ifndef __TALIVERDE_S3XML_H__
#define __TALIVERDE_S3XML_H__

#include "s3/S3Client.h"

#include <string>
#include <vector>

// Reading and writing the XML documents of the S3 API (RapidXML, with
// entity translation so "a&amp;b" reads back as the key "a&b"). Elements are
// matched by local name, so a namespace prefix does not matter.
//
// Each reader takes the answer's body and HTTP status. A root element
// <Error> is a failure even in a 200 answer (S3 may report a failed
// completion so); a document that cannot be read, or whose root is not the
// expected one, is a Response failure. On failure error is filled and the
// result is false.

// The error of a failed answer (status >= 300): <Code> and <Message> of its
// <Error> document, or a name made from the status when there is none.
S3Error s3ErrorFromAnswer(int httpStatus, const std::string& body);

bool s3ReadListBuckets(int httpStatus, const std::string& body, std::vector<std::string>& names, S3Error& error);
bool s3ReadListObjectsV2(int httpStatus, const std::string& body, S3ListPage& page, S3Error& error);
bool s3ReadListMultipartUploads(int httpStatus, const std::string& body, S3UploadListPage& page, S3Error& error);
bool s3ReadInitiateMultipartUpload(int httpStatus, const std::string& body, std::string& uploadId, S3Error& error);
bool s3ReadCompleteMultipartUpload(int httpStatus, const std::string& body, S3Error& error);
bool s3ReadDeleteResult(int httpStatus, const std::string& body, std::vector<S3DeleteFailure>& failures,
                        S3Error& error);

// Request bodies.
std::string s3DeleteDocument(const std::vector<std::string>& keys, bool quiet);
std::string s3CompleteDocument(const std::vector<S3CompletedPart>& parts);

#endif

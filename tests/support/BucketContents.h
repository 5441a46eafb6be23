#pragma once
// A bucket's objects as boto3 sees them, for checks from outside the
// plug-in.

#include "S3TestServer.h"
#include "TestSupport.h"

#include <string>

namespace TestSupport {

// "key sha256" lines of every object of the bucket, in key order.
inline std::string bucketHashes(const S3TestServer& server, const std::string& bucket)
{
    return server.boto3(
        "import hashlib\n"
        "for o in s3.list_objects_v2(Bucket=sys.argv[1]).get('Contents', []):\n"
        "    body = s3.get_object(Bucket=sys.argv[1], Key=o['Key'])['Body'].read()\n"
        "    print(o['Key'], hashlib.sha256(body).hexdigest())\n",
        {bucket});
}

// The line of bucketHashes for an object key holding data, the hash taken
// by sha256sum.
inline std::string hashLine(const std::string& key, const std::string& data)
{
    TempDir dir;
    writeFile(dir.file("body"), data);
    return key + " " + sha256sumOf(dir.file("body")) + "\n";
}

// Python for the checks run with S3TestServer::boto3 that go through a
// whole bucket, to stand in their program text where they list it. Needs
// hashlib imported and `bucket` and `known_path` (a JSON file of hashes
// already taken) set; sets `objects` (key -> (size, ETag) of every object)
// and `known`, and defines object_sha(key), the SHA-256 of an object, taken
// once per key and ETag (the program saves `known` to known_path at its
// end).
inline const char kBucketObjectsPy[] = R"PY(
objects = {}
for page in s3.get_paginator('list_objects_v2').paginate(Bucket=bucket):
    for o in page.get('Contents', []):
        objects[o['Key']] = (o['Size'], o['ETag'])

known = json.load(open(known_path)) if os.path.exists(known_path) else {}
def object_sha(key):
    tag = key + ' ' + objects[key][1]
    if tag not in known:
        h = hashlib.sha256()
        body = s3.get_object(Bucket=bucket, Key=key)['Body']
        for chunk in iter(lambda: body.read(1 << 20), b''):
            h.update(chunk)
        known[tag] = h.hexdigest()
    return known[tag]
)PY";

}  // namespace TestSupport

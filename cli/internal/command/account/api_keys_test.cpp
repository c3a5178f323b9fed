// Tests of api_keys join here.

// Tests of logout join here.

// A browser without WebHID.
delete Navigator.prototype.hid;

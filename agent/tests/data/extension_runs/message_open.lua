-- level=info channel=open
zorv.message("step") zorv.out("sent")

// The example reply sets: four ready-made sets of replies that show off the
// template language, the rule that adds chosen sets to a library, and the
// "Example Replies" sheet through which the user picks them. Replies added from
// a set carry its id in `starter` until the user saves them in the editor.
import { newId, nowMs } from '../base/helpers.js';
import { escapeHtml, capButton, icon, openSheet, showToast } from '../base/ui.js';
import { saveAdditions } from './ops.js';

export const exampleSets = [
  {
    id: 'sellers',
    name: 'Online Sellers',
    folder: 'Online Shop',
    color: 'sand',
    note: 'Holds, order updates, sizing, shipping, payment and returns',
    incoming: 'Hi, is the linen dress still available? Could you hold it for me?',
    replies: [
      {
        title: 'Still Available', shortcut: ';avail', pinned: true,
        text: 'Hi {Name}, yes, it’s still available. I can hold it for you until {day+2} evening. After that it goes back in the shop, since a few people have asked about it. If you’d like it, reply with your delivery address and I’ll send a payment link with the total, tracked shipping included. If you have questions about the size or condition, ask away and I’ll send extra photos.',
      },
      {
        title: 'Order Confirmed', shortcut: ';ty',
        text: 'Thanks for your order, {Name}. Here’s what happens next. I pack everything by hand, so your parcel goes out on {date+1} with tracked shipping, and you’ll get the tracking number by email that evening. Most orders arrive within 3 to 5 working days. If anything needs changing, like the address or the colour, reply before {date+1} and I’ll sort it out before it ships.',
      },
      {
        title: 'Size Guide',
        text: 'The {Item: dress | jacket | trousers} runs true to size. If you’re between sizes, I’d go up one for a relaxed fit. The {Size: S | M | L} is the one you asked about, and I can send the exact chest, waist and length measurements if that helps. The fabric is a cotton and linen mix, so it softens after the first wash and won’t shrink if you wash it cold.',
      },
      {
        title: 'Shipping Options',
        text: 'Yes, we ship worldwide. For {Region: local | Europe | the US | Asia} orders, standard tracked shipping takes about 5 to 10 working days and express takes 2 to 4. If you order today, the earliest it could reach you is around {date+5}. Customs fees, where they apply, are set by your country and paid on delivery, so I can’t include them in the total. Let me know which option you’d like and I’ll update the order.',
      },
      {
        title: 'Payment Steps', shortcut: ';pay',
        text: 'Here’s how to pay for your order, {Name}. I’ll send a secure payment link to this chat in a moment. You can pay by card or bank transfer through it, and the link stays open for 48 hours.',
        more: [
          'Once the payment goes through, you’ll get a receipt by email straight away, so there’s no need to send a screenshot here.',
          'As soon as I see it, I’ll pack your order and send the tracking number. Thanks again for shopping with Juniper & Thread.',
        ],
      },
      {
        title: 'Returns and Exchanges',
        text: 'No problem at all. You can return or exchange anything within 30 days of delivery, as long as it’s unworn with the tags still on. For a {Option: refund | exchange | store credit}, reply with your order number and I’ll send a prepaid return label. Pack the item in its original bag if you still have it. Refunds go back to your original payment method within 5 working days of the parcel reaching us, and exchanges ship the day it arrives.',
      },
    ],
  },
  {
    id: 'hiring',
    name: 'Recruiters and HR',
    folder: 'Hiring',
    color: 'sky',
    note: 'Interview invites, updates, offers and kind rejections',
    incoming: 'Hi, I applied for the product designer role last week. Is it still open?',
    replies: [
      {
        title: 'Interview Invite', shortcut: ';invite', pinned: true,
        text: 'Hi {Name}, thanks for applying for the {Role} role at Brightwell. We enjoyed reading your application and would like to invite you to a first interview. It’s a {Format: video | phone | in-person} interview of about 45 minutes with me and the hiring manager. Are you free on {day+2} or {day+3}, any time between 10 am and 4 pm? If neither works, send me two or three times that suit you and I’ll make it fit.',
      },
      {
        title: 'Interview Confirmed',
        text: 'Great, you’re confirmed for {date+2} at {Time}. I’ll send a calendar invite with the joining details shortly. We’ll talk about your recent work, walk through a project you’re proud of, and leave plenty of time for your questions about the team. There’s nothing else to prepare. {cursor}',
      },
      {
        title: 'Before Your Interview',
        text: 'A few things before {day+1}, {Name}. Your interview is with {Interviewer} and runs about 45 minutes. We’ll start on time, so join a couple of minutes early if you can.',
        more: [
          'If you need any adjustments, like extra time, captions or a different format, just tell me. You don’t need to give a reason, and it won’t affect your application in any way.',
          'Good luck. We’re looking forward to meeting you.',
        ],
      },
      {
        title: 'Application Update',
        text: 'Hi {Name}, a quick update on your application for {Role}. We’re still in the {Stage: screening | interviews | offers} stage, so it’s taking a little longer than we planned. I expect to have news for you by {date+7}. Thanks for your patience, and if anything changes on your side in the meantime, like another offer you need to answer, let me know and I’ll see what I can do.',
      },
      {
        title: 'Not Moving Forward',
        text: 'Hi {Name}, thank you for the time you put into your application and interviews for {Role}. We’ve decided to move forward with another candidate whose experience is closer to what the team needs right now. It was a close decision, and it isn’t a reflection of your ability. With your permission, I’d like to keep your details on file and get in touch when a role comes up that suits you better. If you’d like feedback from the interviews, reply and I’ll arrange a short call.',
      },
      {
        title: 'Offer Follow-Up', shortcut: ';offer',
        text: 'Hi {Name}, following our call, I’ve emailed you the written offer for the {Role} position. It covers the salary, the {Contract: permanent | fixed-term} contract, benefits and your proposed start date. Take the time you need to read it through. If you have questions, or want to talk anything over with the hiring manager, I’m happy to set that up. Ideally we’d hear back from you by {date+5}.',
      },
    ],
  },
  {
    id: 'support',
    name: 'Customer Support',
    folder: 'Support',
    color: 'teal',
    note: 'First replies, troubleshooting, refunds and escalations',
    incoming: 'Hi, the app keeps signing me out on my phone. Can you help?',
    replies: [
      {
        title: 'First Response', shortcut: ';hi', pinned: true,
        text: 'Hi {Name}, thanks for getting in touch, and sorry for the trouble. I’ve opened a ticket so nothing gets lost. To look into it properly, could you send me the email address on your account, the device and app version you’re using, and a screenshot of what you see if you can? Once I have those, I can usually get you an answer the same working day.',
      },
      {
        title: 'Troubleshooting Steps',
        text: 'Let’s try a few quick fixes on your {Device: iPhone | Android | Windows | Mac}. First, close the app completely and open it again.',
        more: [
          'If it’s still happening, sign out in Settings, restart the device, then sign back in. Everything is stored with your account, so you won’t lose anything.',
          'Still no luck? Reply with the exact error message and roughly when it happened, and I’ll pass it to our engineers along with your ticket.',
        ],
      },
      {
        title: 'Refund Approved',
        text: 'Good news, {Name}. I’ve approved your refund of {Amount} for order {Order}, and it’s on its way back to your original payment method today. Depending on your bank, it should show on your statement by {date+5}, though some banks take up to 10 working days. You’ll also get a confirmation email from us shortly. Sorry again that this one didn’t work out, and thanks for giving us the chance to put it right.',
      },
      {
        title: 'Escalated', shortcut: ';esc',
        text: 'Thanks for your patience, {Name}. I’ve passed your case to our {Team: billing | technical | delivery} team, who can look into this more deeply than I can from here. They’ll reply to you directly by {day+2}. Your ticket number is {Ticket}, so you won’t need to explain everything again. If anything changes before then, reply to this message and it’ll reach the same people.',
      },
      {
        title: 'Known Issue',
        text: 'You’re not alone, and it’s nothing you did. Since {date-1}, some customers have had trouble with {Feature}, and our team is working on a fix now. I’ve added your ticket to the list, so you’ll get an update as soon as it’s resolved. Until then, here’s a workaround that should help: {cursor}',
      },
      {
        title: 'Closing the Ticket',
        text: 'I’m glad that’s sorted, {Name}. I’ll mark this ticket as {Status: resolved | closed} now. If the problem comes back, reply here within 14 days and it’ll reopen with all the history attached. You might get a short survey about how we did. It’s two questions, and the answers go straight to our support team. Thanks for bearing with us while we worked through it.',
      },
    ],
  },
  {
    id: 'clinics',
    name: 'Clinics and Services',
    folder: 'Appointments',
    color: 'pandan',
    note: 'Bookings, reminders, first visits, changes and follow-ups',
    incoming: 'Hi, could I book a first assessment sometime this week?',
    replies: [
      {
        title: 'Booking Confirmed', shortcut: ';book', pinned: true,
        text: 'Hi {Name}, you’re booked in for a {Visit: first assessment | follow-up} with {Practitioner} on {date+3} at {Time}. Please arrive 10 minutes early so we can check your details, and wear comfortable clothes you can move in. Parking is free in the side lot. If you need to change or cancel, let us know at least 24 hours before and we’ll find you another time.',
      },
      {
        title: 'Reminder',
        text: 'A friendly reminder of your appointment with us tomorrow, {day+1}, at {Time}. We’re at the back of the building, with free parking in the side lot. If you’re running late or can’t make it, reply to this message and we’ll do our best to move things around. See you soon.',
      },
      {
        title: 'First Visit',
        text: 'Welcome to Willow Lane, {Name}. Here’s everything you need for your first visit.',
        more: [
          'Please bring a photo ID, your insurance details if you’re claiming, and any referral letters or reports that relate to your appointment. Arriving 10 minutes early gives you time to fill in a short form.',
          'The first appointment lasts about an hour, and you’re welcome to bring someone with you.',
        ],
      },
      {
        title: 'Rescheduled',
        text: 'No problem at all, {Name}. I’ve moved your appointment to {New Date} at {Time}, still with {Practitioner}. You’ll get a fresh confirmation by text in a few minutes, and the old booking is cancelled, so there’s nothing else you need to do. If the new time stops working, let us know. We keep a short waiting list, so we can often offer an earlier slot too.',
      },
      {
        title: 'Late Cancellation',
        text: 'Thanks for letting us know. Because this is less than 24 hours before your appointment, our policy is to charge {Fee: half | all} of the session fee, which helps us offer the time to someone on the waiting list. As this is your first late change, I’m happy to waive it this time. Would you like me to rebook you now? Our next opening is on {day+2}.',
      },
      {
        title: 'After Your Visit',
        text: 'Thanks for coming in today, {Name}. As discussed, your next appointment is on {date+7} at {Time}. Any notes from today’s session are in your patient portal, under Documents, and you can move or cancel the booking there too. If you have questions before then, reply here and someone from the front desk will get back to you within one working day. {cursor}',
      },
    ],
  },
];

export function exampleSetById(id) {
  return exampleSets.find((s) => s.id === id) || null;
}

/** The sample customer message of a set, shown above the setup guide's try field. */
export function exampleIncoming(id) {
  const set = exampleSetById(id);
  return set ? set.incoming : null;
}

/** The ids of the sets that some reply of the library still carries. */
export function addedExampleSetIds(library) {
  const ids = new Set();
  for (const r of (library && library.replies) || []) {
    if (r && typeof r.starter === 'string' && r.starter) ids.add(r.starter);
  }
  return ids;
}

/**
 * Appends the replies of the given sets that are not in the library yet, each
 * set in its own folder (an existing folder of exactly that name, else a new
 * one in the set's colour). A shortcut that some reply already has, in any
 * letter case, is left off, so the keyboard never has two replies on one
 * shortcut. Changes the library in memory only; gives the number of replies added.
 */
export function addExampleSets(library, ids, makeId = newId, time = nowMs()) {
  const wanted = new Set(ids || []);
  const present = addedExampleSetIds(library);
  // Shortcuts compare as the editor compares them: without regard to case.
  const key = (shortcut) => shortcut.trim().toLowerCase();
  const taken = new Set();
  for (const r of library.replies) if (r && typeof r.shortcut === 'string' && r.shortcut) taken.add(key(r.shortcut));
  let count = 0;
  for (const set of exampleSets) {
    if (!wanted.has(set.id) || present.has(set.id)) continue;
    let folder = library.folders.find((f) => f && f.name === set.folder);
    if (!folder) {
      folder = { id: makeId(), name: set.folder, color: set.color };
      library.folders.push(folder);
    }
    for (const ex of set.replies) {
      const reply = { id: makeId(), folderId: folder.id, title: ex.title, text: ex.text };
      if (ex.more && ex.more.length) reply.more = [...ex.more];
      if (ex.shortcut && !taken.has(key(ex.shortcut))) {
        reply.shortcut = ex.shortcut;
        taken.add(key(ex.shortcut));
      }
      if (ex.pinned) reply.pinned = true;
      reply.kind = 'text';
      reply.starter = set.id;
      reply.createdAt = time;
      reply.updatedAt = time;
      library.replies.push(reply);
      count++;
    }
  }
  if (count) library.updatedAt = time;
  return count;
}

// ---------------------------------------------------------------------------
// The sheet

export function exampleAddLabel(n) {
  return n >= 2 ? `Add ${n} Sets` : 'Add Examples';
}

function exampleRowsHtml(present, selected) {
  return exampleSets.map((set) => {
    const added = present.has(set.id);
    const on = selected.has(set.id);
    const note = added ? 'Added' : `${set.replies.length} replies: ${set.note.toLowerCase()}.`;
    const attrs = `data-act="pick" data-set="${escapeHtml(set.id)}" aria-pressed="${on ? 'true' : 'false'}"${added ? ' disabled' : ''}`;
    return `<button type="button" class="cap row-key ex-set${on ? ' selected' : ''}${added ? ' added' : ''}" ${attrs}><span class="top"><span class="row-text"><span class="row-label">${escapeHtml(set.name)}</span><span class="row-note">${escapeHtml(note)}</span></span>${on ? icon('check') : ''}</span></button>`;
  }).join('');
}

function addButtonHtml(n) {
  return capButton(exampleAddLabel(n), `data-act="add"${n ? '' : ' disabled'}`, 'accent');
}

/**
 * Opens "Example Replies". Resolves once the sheet is gone: true when sets
 * were added. onDone runs after an add, before the sheet closes.
 */
export function openExampleSets(app, onDone) {
  const present = addedExampleSetIds(app.lib);
  const selected = new Set();
  const first = exampleSets.find((s) => !present.has(s.id));
  if (first) selected.add(first.id);

  return new Promise((resolve) => {
    let added = false;
    let busy = false;
    const html = '<h2>Example Replies</h2>'
      + '<p>Pick the sets that sound like you. Each one lands in its own folder, with fill-ins, pick lists, dates and follow-up messages to try. Change them however you&nbsp;like.</p>'
      + `<div class="ex-sets" data-rows>${exampleRowsHtml(present, selected)}</div>`
      + `<div class="tray-actions" data-actions>${addButtonHtml(selected.size)}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;

    const redraw = (dlg) => {
      dlg.querySelector('[data-rows]').innerHTML = exampleRowsHtml(present, selected);
      const old = dlg.querySelector('[data-act="add"]');
      old.outerHTML = addButtonHtml(selected.size);
    };

    const { dlg } = openSheet(html, async (act, el, d) => {
      if (act === 'pick') {
        const id = el.getAttribute('data-set');
        if (present.has(id)) return false;
        if (selected.has(id)) selected.delete(id);
        else selected.add(id);
        redraw(d);
        return false;
      }
      if (act !== 'add' || busy || !selected.size) return false;
      busy = true;
      const lib = app.lib;
      const before = { replies: lib.replies.length, folders: lib.folders.length, updatedAt: lib.updatedAt };
      let count = addExampleSets(lib, [...selected]);
      let saved = true;
      try {
        await saveAdditions(app, { replies: lib.replies.slice(before.replies), folders: lib.folders.slice(before.folders) }, before.updatedAt);
      } catch (err) {
        // saveLibrary has told the user; the sets are taken out again, to be added anew.
        console.warn('[lorvi] example sets not saved', err);
        saved = false;
        count = 0;
      }
      if (saved) showToast(count ? `Added ${count} example replies` : 'Those sets are already in your Library');
      added = count > 0;
      if (typeof onDone === 'function') onDone(count);
      return true;
    }, { label: 'Example Replies', tall: true });

    // The sheet leaves the document after its exit animation, however it was closed.
    const done = () => resolve(added);
    const obs = new MutationObserver(() => {
      if (!dlg.isConnected) {
        obs.disconnect();
        done();
      }
    });
    obs.observe(document.body, { childList: true });
  });
}
